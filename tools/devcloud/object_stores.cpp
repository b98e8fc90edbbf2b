// The two signed object stores, close enough to their REST forms for the
// drivers:
//
// UpYun ("/<bucket>/<name>" on upyun_host)
//   - signature: Authorization must be the signing endpoint's value for
//     (method, the path exactly as sent, Date, Content-MD5); no Date: 401
//     40100001; a Date off by more than 15 minutes: 401 40100002; any other
//     mismatch: 401 40100005; another bucket: 404 40400002;
//   - PUT stores the body (Content-MD5, lowercase hex, must match: 400
//     40000006) with its Content-Type, "X-Upyun-Meta-*" and other
//     "Content-*" headers; GET/HEAD answer it with Content-Type,
//     Last-Modified, x-upyun-file-size and those headers; DELETE removes
//     it; a missing object: 404 40400001;
//   - GET on "<dir>/" lists the directory's entries (objects "N",
//     sub-directories "F") as tab-separated lines "name type size mtime",
//     X-List-Limit per page (default 100), X-List-Iter to go on; the answer
//     header x-upyun-list-iter is the next iterator or the end marker; a
//     directory without objects: 404 40400001;
//   - errors carry X-Error-Code and a JSON body {msg, code, id}.
// UCloud ("/<name>" on "<bucket>.<ucloud_host>")
//   - signature: Authorization must be the signing endpoint's value for
//     (method, the path as sent without its leading "/", Content-Type,
//     Content-MD5, Date, and for listings the prefix); otherwise 403
//     {RetCode 20001}; a Date off by more than 15 minutes: 403 {RetCode
//     20002}; another bucket: 400 {RetCode 20003};
//   - POST or PUT stores the body (Content-MD5 hex must match: 400
//     {RetCode 20004}); GET answers "Range: bytes=a-[b]" with 206 and
//     Content-Range (a range starting at or past the end: 416 {RetCode
//     20005}), without Range with 200; HEAD answers Content-Type,
//     Content-Length and Last-Modified; the object's "X-Ufile-Meta-*"
//     headers, kept from its upload, come with GET and HEAD; DELETE
//     answers 204; a missing object: 404 {RetCode 20006};
//   - "GET /?list&prefix=&marker=&limit=" answers {NextMarker, DataSet}
//     (limit 20 by default, at most 1000; the marker is the first name of
//     the page).
#include <algorithm>

#include "impl.h"

namespace devcloud {
namespace {

constexpr auto kDateSkew = std::chrono::minutes(15);
constexpr const char* kUpyunListEnd = "g2gCZAAEbmV4dGQAA2VvZg";

Reply MakeReply(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply UpyunError(int status, const std::string& code, const std::string& msg) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("X-Error-Code", code);
  r.body = nlohmann::json{{"msg", msg}, {"code", std::stoll(code)}, {"id", RandomHex(8)}}.dump();
  return r;
}

Reply UcloudError(int status, int code, const std::string& msg) {
  Reply r;
  r.status = status;
  r.body = nlohmann::json{{"RetCode", code}, {"ErrMsg", msg}}.dump();
  return r;
}

bool DateFresh(const std::string& date) {
  auto t = ParseHttpDate(date);
  if (!t) return false;
  const auto now = Clock::now();
  return *t > now - kDateSkew && *t < now + kDateSkew;
}

// A tab-separated field, quoted as CSV quotes it when it must be.
std::string TsvField(const std::string& s) {
  if (s.find_first_of("\t\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::int64_t Seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Headers other than these, beginning with "Content-", are kept with an
// UpYun object and sent back with it.
bool KeptHeader(const std::string& lower) {
  if (lower.starts_with("x-upyun-meta-")) return true;
  return lower.starts_with("content-") && lower != "content-type" && lower != "content-length" &&
         lower != "content-md5";
}

// "Owner-Name" style: first letter and letters after "-" upper case.
std::string Canonical(const std::string& name) {
  std::string out = Lower(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = c == '-';
  }
  return out;
}

}  // namespace

Reply Server::Impl::UpyunRequest(const Request& r) {
  const std::string date = r.Header("Date");
  if (!r.HasHeader("Date") || date.empty()) return UpyunError(401, "40100001", "need date header");
  if (!DateFresh(date)) return UpyunError(401, "40100002", "date offset error");
  const nlohmann::json signed_request = {{"method", r.method},
                                         {"path", r.raw_path},
                                         {"contentType", ""},
                                         {"contentMd5", r.Header("Content-MD5")},
                                         {"listPrefix", ""}};
  if (r.Header("Authorization") != StorageSignatureLocked(kUpyun, signed_request, date))
    return UpyunError(401, "40100005", "signature error");

  // "/<bucket>/<name>", decoded.
  const std::string& path = r.full_path;
  const auto slash = path.find('/', 1);
  const std::string bucket =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  if (bucket != options.upyun_bucket) return UpyunError(404, "40400002", "bucket not found");
  const std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
  auto& store = objects[std::string(kUpyun) + "/" + bucket];

  if (r.method == "PUT") {
    if (name.empty() || name.ends_with('/')) return UpyunError(400, "40000001", "not a file name");
    if (r.HasHeader("Content-MD5") && Lower(r.Header("Content-MD5")) != Md5Hex(r.body))
      return UpyunError(400, "40000006", "content md5 not match");
    StoredObject o;
    o.data = r.body;
    o.content_type =
        r.Header("Content-Type").empty() ? "application/octet-stream" : r.Header("Content-Type");
    o.modified = Clock::now();
    for (const auto& [k, v] : r.headers) {
      if (KeptHeader(Lower(k))) o.headers.emplace_back(Canonical(k), v);
    }
    store[name] = std::move(o);
    return MakeReply(200, "", "text/plain");
  }
  if (r.method == "DELETE") {
    if (store.erase(name) == 0) return UpyunError(404, "40400001", "file or directory not found");
    return MakeReply(200, "", "text/plain");
  }
  if (r.method != "GET" && r.method != "HEAD")
    return UpyunError(405, "40000002", "method not allowed");

  if (name.empty() || name.ends_with('/')) {
    // A directory: its entries, one page.
    std::map<std::string, std::pair<char, const StoredObject*>> entries;
    for (auto it = store.lower_bound(name); it != store.end() && it->first.starts_with(name);
         ++it) {
      const std::string rest = it->first.substr(name.size());
      const auto sub = rest.find('/');
      if (sub == std::string::npos)
        entries[rest] = {'N', &it->second};
      else
        entries.emplace(rest.substr(0, sub), std::pair{'F', nullptr});
    }
    if (entries.empty() && !name.empty())
      return UpyunError(404, "40400001", "file or directory not found");
    int limit = 100;
    if (r.HasHeader("X-List-Limit")) {
      try {
        limit = std::stoi(r.Header("X-List-Limit"));
      } catch (...) {
        return UpyunError(400, "40000003", "invalid x-list-limit");
      }
      if (limit < 1 || limit > 10000) return UpyunError(400, "40000003", "invalid x-list-limit");
    }
    // The iterator is the last name of the previous page, in hex.
    std::string after;
    const std::string iter = r.Header("X-List-Iter");
    if (!iter.empty() && iter != kUpyunListEnd) {
      try {
        for (std::size_t i = 0; i + 1 < iter.size(); i += 2)
          after += static_cast<char>(std::stoi(iter.substr(i, 2), nullptr, 16));
      } catch (...) {
        return UpyunError(400, "40000004", "invalid x-list-iter");
      }
    }
    std::string body;
    std::string last;
    int count = 0;
    auto it = iter.empty() ? entries.begin() : entries.upper_bound(after);
    for (; it != entries.end() && count < limit; ++it, ++count) {
      const auto& [entry, info] = *it;
      const auto& [type, object] = info;
      if (!body.empty()) body += '\n';
      body += TsvField(entry) + "\t" + type + "\t" +
              std::to_string(object ? object->data.size() : 0) + "\t" +
              std::to_string(object ? Seconds(object->modified) : 0);
      last = entry;
    }
    std::string next = kUpyunListEnd;
    if (it != entries.end()) {
      static constexpr char kHex[] = "0123456789abcdef";
      next.clear();
      for (unsigned char c : last) {
        next += kHex[c >> 4];
        next += kHex[c & 15];
      }
    }
    Reply reply = MakeReply(200, body, "text/plain");
    reply.headers.emplace_back("x-upyun-list-iter", next);
    return reply;
  }

  auto it = store.find(name);
  if (it == store.end()) return UpyunError(404, "40400001", "file or directory not found");
  const StoredObject& o = it->second;
  Reply reply = MakeReply(200, o.data, o.content_type);
  reply.headers = o.headers;
  reply.headers.emplace_back("Last-Modified", HttpDate(o.modified));
  reply.headers.emplace_back("x-upyun-file-size", std::to_string(o.data.size()));
  reply.headers.emplace_back("x-upyun-file-type", "file");
  return reply;
}

Reply Server::Impl::UcloudRequest(const Request& r, const std::string& bucket) {
  const std::string date = r.Header("Date");
  if (!DateFresh(date)) return UcloudError(403, 20002, "date expired or missing");
  const bool listing = r.method == "GET" && r.params.contains("list");
  const std::string path = r.raw_path.empty() ? "" : r.raw_path.substr(1);
  const nlohmann::json signed_request = {{"method", r.method},
                                         {"path", path},
                                         {"contentType", r.Header("Content-Type")},
                                         {"contentMd5", r.Header("Content-MD5")},
                                         {"listPrefix", listing ? r.Param("prefix") : ""}};
  if (r.Header("Authorization") != StorageSignatureLocked(kUcloud, signed_request, date))
    return UcloudError(403, 20001, "signature not match");
  if (bucket != Lower(options.ucloud_bucket)) return UcloudError(400, 20003, "bucket not found");
  auto& store = objects[std::string(kUcloud) + "/" + options.ucloud_bucket];
  const std::string name = r.full_path.empty() ? "" : r.full_path.substr(1);

  if (listing) {
    const std::string prefix = r.Param("prefix");
    int limit = 20;
    if (!r.Param("limit").empty()) {
      try {
        limit = std::stoi(r.Param("limit"));
      } catch (...) {
        return UcloudError(400, 20007, "invalid limit");
      }
      if (limit < 1 || limit > 1000) return UcloudError(400, 20007, "invalid limit");
    }
    nlohmann::json data = nlohmann::json::array();
    auto it = store.lower_bound(std::max(prefix, r.Param("marker")));
    for (; it != store.end() && it->first.starts_with(prefix) &&
           static_cast<int>(data.size()) < limit;
         ++it) {
      data.push_back({{"BucketName", options.ucloud_bucket},
                      {"FileName", it->first},
                      {"Hash", Md5Hex(it->second.data)},
                      {"MimeType", it->second.content_type},
                      {"Size", it->second.data.size()},
                      {"CreateTime", Seconds(it->second.modified)},
                      {"ModifyTime", Seconds(it->second.modified)}});
    }
    const std::string next =
        it != store.end() && it->first.starts_with(prefix) ? it->first : std::string();
    return MakeReply(200,
                     nlohmann::json{{"BucketName", options.ucloud_bucket},
                                    {"BucketId", "ufile-devcloud"},
                                    {"NextMarker", next},
                                    {"DataSet", data}}
                         .dump(),
                     "application/json");
  }
  if (r.method == "POST" || r.method == "PUT") {
    if (name.empty()) return UcloudError(400, 20008, "no file name");
    if (r.HasHeader("Content-MD5") && Lower(r.Header("Content-MD5")) != Md5Hex(r.body))
      return UcloudError(400, 20004, "content md5 not match");
    StoredObject o;
    o.data = r.body;
    o.content_type =
        r.Header("Content-Type").empty() ? "application/octet-stream" : r.Header("Content-Type");
    o.modified = Clock::now();
    for (const auto& [k, v] : r.headers)
      if (Lower(k).starts_with("x-ufile-meta-")) o.headers.emplace_back(Canonical(k), v);
    store[name] = std::move(o);
    Reply reply = MakeReply(200, "", "text/plain");
    reply.headers.emplace_back("ETag", "\"" + Md5Hex(r.body) + "\"");
    return reply;
  }
  auto it = store.find(name);
  if (r.method == "DELETE") {
    if (it == store.end()) return UcloudError(404, 20006, "file not exist");
    store.erase(it);
    return MakeReply(204, "", "text/plain");
  }
  if (r.method != "GET" && r.method != "HEAD") return UcloudError(405, 20009, "method not allowed");
  if (it == store.end()) return UcloudError(404, 20006, "file not exist");
  const StoredObject& o = it->second;
  Reply reply = MakeReply(200, o.data, o.content_type);
  reply.headers.emplace_back("Last-Modified", HttpDate(o.modified));
  reply.headers.emplace_back("ETag", "\"" + Md5Hex(o.data) + "\"");
  for (const auto& h : o.headers) reply.headers.push_back(h);
  const std::string range = r.Header("Range");
  if (r.method == "HEAD" || range.empty()) return reply;

  // "bytes=a-" or "bytes=a-b"
  std::size_t first = 0, last = o.data.empty() ? 0 : o.data.size() - 1;
  try {
    if (!range.starts_with("bytes=")) throw std::invalid_argument("range");
    const std::string bounds = range.substr(6);
    const auto dash = bounds.find('-');
    if (dash == std::string::npos || dash == 0) throw std::invalid_argument("range");
    first = std::stoull(bounds.substr(0, dash));
    if (dash + 1 < bounds.size())
      last = std::min<std::size_t>(last, std::stoull(bounds.substr(dash + 1)));
  } catch (...) {
    return UcloudError(400, 20005, "invalid range");
  }
  if (first >= o.data.size() || last < first) return UcloudError(416, 20005, "invalid range");
  reply.status = 206;
  reply.body = o.data.substr(first, last - first + 1);
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(last) + "/" +
                                                  std::to_string(o.data.size()));
  return reply;
}

}  // namespace devcloud
