// The cloud server's message queue and application files, and the object
// store behind the application files' grants.
//
// Messages: one queue per user (PushMessage, POST /_devcloud/messages);
// GET /cloud/api/v0/msg/client answers what lies above the asked seqid.
//
// Application files: GET /cloud/api/v0/app/acl grants a pre-signed URL of
// the store for one object (named from the user, bin_path and key) and one
// method; the store at <origin>/oss/<bucket>/<name> checks the grant the way
// the real store does: the query's Signature is
//   Base64(HMAC-SHA1(signing key, VERB\nContent-MD5\nContent-Type\nExpires\n/<bucket>/<name>))
// over the request's own Content-MD5 and Content-Type headers, so a request
// with a content type (or an MD5) other than the one granted is refused
// (403 SignatureDoesNotMatch); a PUT whose body does not match its
// Content-MD5 is refused too (400 InvalidDigest). GET answers carry the
// object's Content-MD5. /app/meta records, reads and deletes the metadata of
// an uploaded file, /user/space/usage reports the space (the option
// app_space_total and the sizes stored per application), and
// /cloud/api/v1/yun/empty deletes everything of the user.
#include <ctime>

#include "impl.h"

namespace devcloud {
namespace {

// The one key form for application files: app_meta is indexed by it and AppObjectName() hashes it.
// The user name comes first so that all records of a user share the prefix that SpaceUsage() and
// EmptyAppFiles() look for.
std::string RecordKey(const std::string& user, const std::string& bin, const std::string& key) {
  return user + "\n" + bin + "\n" + key;
}

// Strict percent-encoding of a query value.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // These characters stay as they are. A Base64 signature can hold '+', '/' and '=', which
    // become %2B, %2F and %3D; a bare '+' could be read as a space in a query.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The bytes of hex digits; empty when one is not a hex digit.
std::string HexToRaw(const std::string& hex) {
  std::string raw;
  // Digits are taken in pairs and an odd last one is dropped, so "abc" gives the single byte 0xAB;
  // a caller that needs an exact length checks it itself.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const std::string byte = hex.substr(i, 2);
    // Tested before the conversion because stoi() would throw on "zz" but accept " f" or "+f".
    if (byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return {};
    raw += static_cast<char>(std::stoi(byte, nullptr, 16));
  }
  return raw;
}

Reply OssError(int status, const std::string& code, const std::string& message) {
  return Reply{status,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                   "</Code><Message>" + message + "</Message></Error>",
               "application/xml",
               {}};
}

std::string StringMember(const nlohmann::json& j, const char* key) {
  return TextMember(j, key).value_or("");
}

}  // namespace

std::string Server::AppObjectName(const std::string& username, const std::string& bin_path,
                                  const std::string& key) {
  // The name follows from the three parts alone, so grant, metadata, deletion and the tests each
  // compute it again and nothing has to store it.
  return Md5Hex(RecordKey(username, bin_path, key));
}

std::optional<std::string> Server::AppObject(const std::string& username,
                                             const std::string& bin_path,
                                             const std::string& key) const {
  auto o = FindObject(kOss, impl_->options.app_bucket, AppObjectName(username, bin_path, key));
  // A missing object gives nullopt, an empty one an empty string.
  if (!o) return std::nullopt;
  return o->data;
}

void Server::PushMessage(const std::string& username, nlohmann::json message) {
  // Takes the lock and leaves the work to the Locked variant, which expects its caller to hold mu.
  std::lock_guard lock(impl_->mu);
  impl_->PushMessageLocked(username, std::move(message));
}

void Server::Impl::PushMessageLocked(const std::string& username, nlohmann::json m) {
  // Anything but an object is replaced by an empty one, so a message is queued in either case and
  // gets its fields below.
  if (!m.is_object()) m = nlohmann::json::object();
  std::int64_t& last = last_msgid[username];
  // The counter starts at 0 for a new user, so the first generated msgid is "1".
  if (!m.contains("msgid")) m["msgid"] = std::to_string(++last);
  if (m["msgid"].is_string()) {
    try {
      // An id supplied by the caller lifts the counter, so generated ids stay above it: after "40"
      // comes "41". One that is not a number leaves the counter alone, and the message is still
      // queued.
      last = std::max<std::int64_t>(last, std::stoll(m["msgid"].get<std::string>()));
    } catch (const std::exception&) {
    }
  }
  if (!m.contains("version")) m["version"] = "1.0";
  if (!m.contains("to_uid")) {
    auto a = accounts.find(username);
    // A user without an account can have a queue too; the receiver is then empty.
    m["to_uid"] = a == accounts.end() ? "" : a->second.openid;
  }
  message_queues[username].push_back(std::move(m));
}

// ---- messages ----

Reply Server::Impl::ClientMessages(const Request& r) {
  auto acc = AccountByToken(r);
  if (!acc) return Unauthorized();
  // Stays 0 when the parameter cannot be read, which asks for everything with an id above 0.
  std::int64_t seqid = 0;
  try {
    seqid = std::stoll(r.Param("seqid"));
  } catch (const std::exception&) {
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : message_queues[acc->username]) {
    std::int64_t id = 0;
    bool numeric = false;
    if (m.contains("msgid") && m["msgid"].is_string()) {
      try {
        std::size_t used = 0;
        const std::string text = m["msgid"].get<std::string>();
        id = std::stoll(text, &used);
        // stoll() stops at the first character that is not a digit, so "12abc" would pass as 12;
        // comparing the used length (2 of 5) marks it as not numeric.
        numeric = used == text.size();
      } catch (const std::exception&) {
      }
    }
    // With seqid 5, message 5 is left out and 6 is sent. A message whose id is no number cannot be
    // compared and is sent each time. Nothing is taken off the queue, so the client moves on by
    // raising seqid.
    if (!numeric || id > seqid) out.push_back(m);
  }
  // Having nothing new is reported as a missing record, not as an empty list.
  if (out.empty()) return Json(FailBody(2004, "record not exist"));
  return Json(OkBody(out));
}

// ---- application files ----

Reply Server::Impl::AppAcl(const Request& r) {
  auto acc = AccountByToken(r);
  if (!acc) return Unauthorized();
  const std::string bin = r.Param("bin_path"), key = r.Param("key"), method = r.Param("method"),
                    md5 = r.Param("md5");
  if (bin.empty() || key.empty() || (method != "put" && method != "get"))
    return Json(FailBody(10001, "params format error"));
  // Stays empty for a get, which leaves an empty line in its place in the signed text.
  std::string content_md5;
  if (method == "put") {
    const std::string raw = HexToRaw(md5);
    // Both lengths are needed: 33 digits would still give 16 bytes, and 32 characters with one
    // that is no hex digit give none.
    if (md5.size() != 32 || raw.size() != 16) return Json(FailBody(10001, "md5 format error"));
    content_md5 = Base64(raw);
  }
  const std::string name = Server::AppObjectName(acc->username, bin, key);
  const std::string resource = "/" + options.app_bucket + "/" + name;
  // An absolute time in Unix seconds, because OssObject() compares it with the clock when the URL
  // is used.
  const std::string expires =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         (Clock::now() + options.app_grant_ttl).time_since_epoch())
                         .count());
  const std::string verb = method == "put" ? "PUT" : "GET";
  // The two line breaks after the MD5 enclose an empty Content-Type, so the grant holds only for a
  // request that sends none. The order of the parts must match OssObject() exactly.
  const std::string signature = Base64(HmacSha1(
      options.app_signing_key, verb + "\n" + content_md5 + "\n\n" + expires + "\n" + resource));
  const std::string origin = std::string(options.tls_cert_file.empty() ? "http://" : "https://") +
                             options.host + ":" + std::to_string(port);
  // The signature covers the resource without "/oss", the form in which OssObject() sees the path.
  // Only the signature is escaped, as the expiry time is plain digits.
  const std::string url = origin + "/oss" + resource +
                          "?OSSAccessKeyId=devcloud&Expires=" + expires +
                          "&Signature=" + QueryEscape(signature);
  return Json(OkBody({{"uss", 4}, {"acl", {{"sign_url", url}}}}));
}

Reply Server::Impl::PutAppMeta(const Request& r) {
  auto acc = AccountByToken(r);
  if (!acc) return Unauthorized();
  auto body = r.Json();
  const std::string bin = StringMember(body, "bin_path"), key = StringMember(body, "key");
  auto b = objects.find(std::string(kOss) + "/" + options.app_bucket);
  const std::string name = Server::AppObjectName(acc->username, bin, key);
  // The upload has to come first: without a stored object there is nothing to describe. Size and
  // MD5 below are taken from the stored bytes and not from the request.
  if (b == objects.end() || !b->second.contains(name))
    return Json(FailBody(2004, "record not exist"));
  const StoredObject& o = b->second[name];
  std::string appid;
  // When several entries have this path the last one wins; when none has it, appid stays empty.
  for (const auto& item : whitelist) {
    if (StringMember(item, "path") == bin) appid = StringMember(item, "appid");
  }
  nlohmann::json meta = {{"id", RandomHex(16)},
                         {"appid", appid},
                         {"key", key},
                         {"svc_addr", "oss"},
                         {"bucket", options.app_bucket},
                         {"md5", Md5Hex(o.data)},
                         {"size", o.data.size()},
                         {"uss", 4}};
  // Recording the same file again replaces its metadata, with a new id.
  app_meta[RecordKey(acc->username, bin, key)] = meta;
  return Json(OkBody(meta));
}

Reply Server::Impl::GetAppMeta(const Request& r) {
  auto acc = AccountByToken(r);
  if (!acc) return Unauthorized();
  auto it = app_meta.find(RecordKey(acc->username, r.Param("bin_path"), r.Param("key")));
  // This looks at the metadata alone: a file that was uploaded but not recorded with PutAppMeta()
  // is reported as missing.
  if (it == app_meta.end()) return Json(FailBody(2004, "record not exist"));
  return Json(OkBody(it->second));
}

Reply Server::Impl::DeleteAppMeta(const Request& r) {
  auto acc = AccountByToken(r);
  if (!acc) return Unauthorized();
  auto body = r.Json();
  const std::string bin = StringMember(body, "bin_path"), key = StringMember(body, "key");
  auto it = app_meta.find(RecordKey(acc->username, bin, key));
  if (it == app_meta.end()) return Json(FailBody(2004, "record not exist"));
  app_meta.erase(it);
  // The object goes together with its metadata, so a later get through a grant still valid answers
  // 404.
  objects[std::string(kOss) + "/" + options.app_bucket].erase(
      Server::AppObjectName(acc->username, bin, key));
  return Json(OkBody(key));
}

Reply Server::Impl::SpaceUsage(const Request& r) {
  auto acc = AccountByToken(r);
  if (!acc) return Unauthorized();
  std::map<std::string, std::int64_t> used;
  // The line break belongs to the prefix: without it the user "ann" would also match the records
  // of "anna".
  const std::string prefix = acc->username + "\n";
  for (const auto& [k, meta] : app_meta) {
    if (!k.starts_with(prefix)) continue;
    // Cuts out the middle part of the key. For "u\nb\nk" the prefix has 2 characters and the next
    // line break is at 3, so one character, "b", is taken.
    const std::string bin = k.substr(prefix.size(), k.find('\n', prefix.size()) - prefix.size());
    used[bin] += meta.value("size", std::int64_t{0});
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [bin, size] : used) list.push_back({{"bin_path", bin}, {"size", size}});
  return Json(OkBody({{"userid", std::to_string(acc->uid)},
                      {"total_size", options.app_space_total},
                      {"use_list", list}}));
}

Reply Server::Impl::EmptyAppFiles(const Request& r) {
  auto acc = AccountByToken(r);
  if (!acc) return Unauthorized();
  const std::string prefix = acc->username + "\n";
  auto& store = objects[std::string(kOss) + "/" + options.app_bucket];
  // The loop has no step of its own: erase() returns the next element, and a record that stays is
  // passed by hand.
  for (auto it = app_meta.begin(); it != app_meta.end();) {
    if (!it->first.starts_with(prefix)) {
      ++it;
      continue;
    }
    const std::string rest = it->first.substr(prefix.size());
    // The split is at the first line break, so a key that contains line breaks itself stays whole
    // and gives the name it was stored under.
    const auto nl = rest.find('\n');
    store.erase(Server::AppObjectName(acc->username, rest.substr(0, nl), rest.substr(nl + 1)));
    it = app_meta.erase(it);
  }
  return Json(OkBody());
}

// ---- the object store behind the grants ----

Reply Server::Impl::OssObject(const Request& r) {
  const std::string resource = r.path;  // "/<bucket>/<name>"
  const std::string expires = r.Param("Expires");
  std::int64_t until = 0;
  try {
    // The number serves only the comparison; the signature below is computed over the text as it
    // was sent.
    until = std::stoll(expires);
  } catch (const std::exception&) {
    return OssError(403, "AccessDenied", "no valid Expires");
  }
  // A grant is still good during the very second it names.
  if (until < static_cast<std::int64_t>(std::time(nullptr)))
    return OssError(403, "AccessDenied", "Request has expired.");
  // The method of the request is part of the text, so a grant for a get does not match when used
  // for a put.
  const std::string want = Base64(HmacSha1(
      options.app_signing_key, r.method + "\n" + r.Header("Content-MD5") + "\n" +
                                   r.Header("Content-Type") + "\n" + expires + "\n" + resource));
  if (r.Param("Signature") != want || r.Param("OSSAccessKeyId") != "devcloud")
    return OssError(403, "SignatureDoesNotMatch",
                    "The request signature we calculated does not match the signature you "
                    "provided.");
  const std::string name = resource.substr(resource.rfind('/') + 1);
  auto& store = objects[std::string(kOss) + "/" + options.app_bucket];
  if (r.method == "PUT") {
    // The signature covers the header but not the body; this comparison ties the body to the
    // header and so to the MD5 that was granted.
    if (r.Header("Content-MD5") != Base64(HexToRaw(Md5Hex(r.body))))
      return OssError(400, "InvalidDigest", "The Content-MD5 you specified is not valid.");
    // A second upload under the same name replaces the object, but its metadata stays as it was
    // until PutAppMeta() runs again.
    store[name] = StoredObject{r.body, r.Header("Content-Type"), Clock::now(), {}};
    return Reply{200, "", "application/octet-stream", {{"ETag", "\"" + Md5Hex(r.body) + "\""}}};
  }
  auto it = store.find(name);
  if (it == store.end()) return OssError(404, "NoSuchKey", "The specified key does not exist.");
  return Reply{200,
               it->second.data,
               "application/octet-stream",
               {{"Content-MD5", Base64(HexToRaw(Md5Hex(it->second.data)))},
                {"ETag", "\"" + Md5Hex(it->second.data) + "\""}}};
}

void Server::Impl::InstallAppStorage() {
  // The kCloud paths are given without the "/cloud" that clients put in front of them.
  On(kCloud, "GET", "/api/v0/msg/client", &Impl::ClientMessages);
  On(kCloud, "GET", "/api/v0/app/acl", &Impl::AppAcl);
  On(kCloud, "PUT", "/api/v0/app/meta", &Impl::PutAppMeta);
  On(kCloud, "GET", "/api/v0/app/meta", &Impl::GetAppMeta);
  On(kCloud, "DELETE", "/api/v0/app/meta", &Impl::DeleteAppMeta);
  On(kCloud, "GET", "/api/v0/user/space/usage", &Impl::SpaceUsage);
  On(kCloud, "DELETE", "/api/v1/yun/empty", &Impl::EmptyAppFiles);
  // The grants' URLs: /<app_bucket>/<name>.
  On(kOss, "PUT", "/" + options.app_bucket + "/*", &Impl::OssObject);
  // Both methods share one handler, which checks the grant first and then branches on the method.
  On(kOss, "GET", "/" + options.app_bucket + "/*", &Impl::OssObject);
}

}  // namespace devcloud
