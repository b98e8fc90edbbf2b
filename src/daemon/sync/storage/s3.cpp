/*
 * Reads, writes, lists and deletes the objects of an S3 bucket over signed HTTP requests.
 * S3Client::New checks the configuration and OpenBucket hands it to an S3Bucket, which keeps its
 * own constant copy. Each bucket operation builds a URL and headers and passes them to send, which
 * adds the body hash, the session token, the signing parameters and the time limit. An unexpected
 * status goes through S3StatusError, which picks the root cause that callers test for; the XML
 * answers of listings and batch deletions go through the two Parse functions.
 */
#include "sync/storage/s3.h"

#include <curl/curl.h>

#include <charconv>
#include <pugixml.hpp>
#include <sstream>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/gojson.h"
#include "base/text.h"

namespace orrery::storage {
namespace {

// Hex SHA-256 of the empty body, sent with every request without one.
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL, or an empty string when it is absent or cannot be read. With flags 0,
// curl reports a port only when the URL names one. The string belongs to curl, so it is copied and
// then given back with curl_free.
std::string UrlPart(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK || p == nullptr) return {};
  std::string s(p);
  curl_free(p);
  return s;
}

// "scheme://host[:port]" of an endpoint; plain HTTP when it has no scheme.
Result<std::string> BaseOf(const std::string& endpoint) {
  if (endpoint.empty()) return Fail("empty endpoint");
  const std::string url =
      endpoint.find("://") == std::string::npos ? "http://" + endpoint : endpoint;
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Fail(fmt::format("endpoint {} is not a URL", gojson::Quote(endpoint)));
  const std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    return Fail(fmt::format("endpoint scheme {} is not http or https", gojson::Quote(scheme)));
  const std::string host = UrlPart(u.get(), CURLUPART_HOST);
  if (host.empty()) return Fail("endpoint has no host");
  // curl reports "/" for a URL without a path, so that counts as none. A real path is refused
  // because the bucket name is appended directly to the base.
  const std::string path = UrlPart(u.get(), CURLUPART_PATH);
  if (!path.empty() && path != "/") return Fail("endpoint has a path");
  if (!UrlPart(u.get(), CURLUPART_USER).empty()) return Fail("endpoint carries user information");
  const std::string port = UrlPart(u.get(), CURLUPART_PORT);
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// Bucket naming rules of S3: 3 to 63 lower-case letters, digits, dots and
// hyphens, beginning and ending with a letter or digit.
bool ValidBucketName(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(b.front()) || !alnum(b.back())) return false;
  for (char c : b) {
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// Stands in for the error code when an answer has no readable XML, as with HEAD, whose answers
// carry no body. An unlisted status gives an empty string, and S3StatusError then shows the number
// alone.
std::string ReasonOf(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// The headers of an object's own metadata.
constexpr std::string_view kMetaPrefix = "x-amz-meta-";

class S3Bucket : public blob::Bucket {
 public:
  S3Bucket(S3Config config, std::string base, std::string bucket)
      : config_(std::move(config)),
        bucket_url_(std::move(base) + "/" + bucket),
        provider_("aws:amz:" +
                  (config_.region.empty() ? std::string("us-east-1") : config_.region) + ":s3") {}

  bool IsNotExist(const Error& e) const override { return e.Is(ErrS3NoSuchKey); }

 protected:
  Result<std::string> readObject(const Context& ctx, std::string_view name) override {
    const std::string what = fmt::format("GET {}", gojson::Quote(name));
    auto r = send(ctx, "GET", objectURL(name), {}, {}, blob::kMaxObjectBytes);
    if (!r) return Fail(r.error());
    // The status is looked at before read_error, so a refusal is reported as one even if its body
    // was cut short. With status 200, a read error fails the call rather than returning part of an
    // object.
    if (r->status != 200) return Fail(S3StatusError(what, *r));
    if (r->read_error) return Fail(Error::Wrap("S3 " + what, *r->read_error));
    return std::move(r->body);
  }

  Result<> writeObject(const Context& ctx, std::string_view name, std::string_view data,
                       std::string_view content_type, std::string_view content_md5,
                       const blob::Metadata& metadata) override {
    // The caller passes the raw digest; the header needs it in Base64, where 16 bytes become 24
    // characters.
    if (content_md5.size() != 16) return Fail("content MD5 is not 16 bytes");
    const std::string what = fmt::format("PUT {}", gojson::Quote(name));
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", std::string(content_type)},
        {"Content-MD5", Base64Encode(content_md5)},
    };
    // A metadata name such as "machine" is sent as "x-amz-meta-machine"; readMetadata looks for
    // the same prefix.
    for (const auto& [k, v] : metadata) headers.emplace_back(std::string(kMetaPrefix) + k, v);
    auto r = send(ctx, "PUT", objectURL(name), std::string(data), std::move(headers),
                  blob::kMaxAnswerBytes);
    if (!r) return Fail(r.error());
    if (r->status / 100 != 2) return Fail(S3StatusError(what, *r));
    return {};
  }

  Result<blob::Metadata> readMetadata(const Context& ctx, std::string_view name) override {
    const std::string what = fmt::format("HEAD {}", gojson::Quote(name));
    auto r = send(ctx, "HEAD", objectURL(name), {}, {}, blob::kMaxAnswerBytes);
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail(S3StatusError(what, *r));
    return r->HeadersAfter(kMetaPrefix);
  }

  Result<> deleteObject(const Context& ctx, std::string_view name) override {
    const std::string what = fmt::format("DELETE {}", gojson::Quote(name));
    auto r = send(ctx, "DELETE", objectURL(name), {}, {}, blob::kMaxAnswerBytes);
    if (!r) return Fail(r.error());
    // Any 2xx is a success, since S3 answers a deletion with 204 and not 200.
    if (r->status / 100 != 2) return Fail(S3StatusError(what, *r));
    return {};
  }

  Result<blob::Page> listPage(const Context& ctx, std::string_view prefix,
                              std::string_view page_token) override {
    return list(ctx, prefix, page_token, {});
  }

  Result<blob::Page> listPageAfter(const Context& ctx, std::string_view prefix,
                                   std::string_view start_after) override {
    return list(ctx, prefix, {}, start_after);
  }

  // One multi-object delete request (quiet: the answer names only the
  // objects that could not be deleted).
  Result<> deleteObjects(const Context& ctx, const std::vector<std::string>& names) override {
    // S3 rejects a Delete document that names no object, so an empty batch succeeds without a
    // request.
    if (names.empty()) return {};
    pugi::xml_document doc;
    auto del = doc.append_child("Delete");
    del.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
    del.append_child("Quiet").text() = "true";
    for (const auto& name : names)
      del.append_child("Object").append_child("Key").text() = name.c_str();
    std::ostringstream xml;
    doc.save(xml, "", pugi::format_raw);
    // The MD5 below must cover exactly the bytes that are sent, so the document is serialised once
    // and the headers are built before body is moved into send.
    std::string body = xml.str();
    const std::string what = fmt::format("delete {} objects", names.size());
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/xml"},
        {"Content-MD5", Base64Encode(MD5(body))},
    };
    // The "=" after "delete" matches the canonical query form that SigV4 signs, where a parameter
    // without a value still has one. The larger answer limit leaves room for one Error entry per
    // name.
    auto r = send(ctx, "POST", bucket_url_ + "?delete=", std::move(body), std::move(headers),
                  blob::kMaxListPageBytes);
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail(S3StatusError(what, *r));
    if (r->read_error) return Fail(Error::Wrap("S3 " + what, *r->read_error));
    return ParseS3DeleteResult(what, r->body);
  }

 public:
  bool CanStartAfter() const override { return true; }

 private:
  // Shared by listPage and listPageAfter, which pass either a token or a start name, never both. A
  // first page sends neither unless a start name is given; later pages send the token of the page
  // before. Values are percent-encoded because a character such as "&" or "+" would change the
  // query.
  Result<blob::Page> list(const Context& ctx, std::string_view prefix, std::string_view page_token,
                          std::string_view start_after) {
    // Sorted by key, as it is signed.
    std::string query;
    if (!page_token.empty())
      query += "continuation-token=" + PercentEncode(page_token, false) + "&";
    query += fmt::format("list-type=2&max-keys={}&prefix={}", config_.page_size,
                         PercentEncode(prefix, false));
    if (!start_after.empty()) query += "&start-after=" + PercentEncode(start_after, false);
    const std::string what = fmt::format("list {}", gojson::Quote(prefix));
    auto r = send(ctx, "GET", bucket_url_ + "?" + query, {}, {}, blob::kMaxListPageBytes);
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail(S3StatusError(what, *r));
    if (r->read_error) return Fail(Error::Wrap("S3 " + what, *r->read_error));
    return ParseS3Listing(what, r->body);
  }

 private:
  std::string objectURL(std::string_view name) const {
    return bucket_url_ + "/" + PercentEncode(name, true);
  }

  Result<net::HttpResponse> send(const Context& ctx, const char* method, std::string url,
                                 std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 std::size_t max_body) const {
    // At most 120 seconds, less when the context is nearly over: with 30 seconds left the limit is
    // 30, and with none left nothing is sent.
    auto limit = ctx.RequestLimit(blob::kRequestCap);
    if (!limit) return Fail(limit.error());
    net::HttpRequest req;
    req.method = method;
    req.url = std::move(url);
    req.headers = std::move(headers);
    // The signature covers this hash, so it must be that of the body sent. It is computed here
    // because body is moved into the request a few lines below.
    req.headers.emplace_back("x-amz-content-sha256",
                             body.empty() ? std::string(kEmptySha256) : SHA256Hex(body));
    if (!config_.session_token.empty())
      req.headers.emplace_back("x-amz-security-token", config_.session_token);
    req.body = std::move(body);
    // The body is wanted for failures too: S3StatusError takes the code and message from it.
    req.body_for_any_status = true;
    req.timeout = *limit;
    req.max_body = max_body;
    req.aws_sigv4 =
        net::HttpRequest::AwsSigV4{provider_, config_.access_key_id, config_.secret_access_key};
    auto r = ObjectStoreClient().Do(req);
    // RequestLimit rounds up, so a request stopped by the deadline finds the context expired here
    // and gets ErrDeadlineExceeded as its root cause, with the transport's text kept. One that
    // hits the 120-second cap with time left keeps its own error.
    if (!r && ctx.Expired()) return Fail(Error::Wrap(r.error().Text(), ErrDeadlineExceeded));
    return r;
  }

  const S3Config config_;
  const std::string bucket_url_;
  const std::string provider_;
};

}  // namespace

// Builds texts such as "S3 GET "a": 403 AccessDenied: Access Denied". The root cause steers the
// layers above: ErrUnauthorized makes CloudStorage::Call connect again, and ErrS3NoSuchKey makes
// IsNotExist true. Other statuses carry neither.
Error S3StatusError(std::string_view what, const net::HttpResponse& r) {
  std::string code, message;
  pugi::xml_document doc;
  if (!r.body.empty() && doc.load_buffer(r.body.data(), r.body.size())) {
    auto e = doc.child("Error");
    code = e.child_value("Code");
    message = e.child_value("Message");
  }
  // Filled in before the 404 test below, so a 404 without a body has the code "Not Found" and
  // counts as a missing object.
  if (code.empty()) code = ReasonOf(r.status);
  std::string text = fmt::format("S3 {}: {}", what, r.status);
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += ": " + message;
  if (r.status == 401 || r.status == 403) return Error::Wrap(text, blob::ErrUnauthorized);
  // A missing bucket is a fault of the configuration, not a missing object.
  if (r.status == 404 && code != "NoSuchBucket") return Error::Wrap(text, ErrS3NoSuchKey);
  return Error(text);
}

// S3 answers 200 even when some objects could not be deleted, so success is known only from the
// body. A DeleteResult without Error entries means all are gone. The first error other than
// NoSuchKey is returned, though other objects of the batch may have been deleted.
Result<> ParseS3DeleteResult(std::string_view what, std::string_view body) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return Fail(fmt::format("S3 {}: answer is not XML: {}", what, parsed.description()));
  auto root = doc.child("DeleteResult");
  if (!root) return Fail(fmt::format("S3 {}: answer is not a DeleteResult", what));
  for (auto e : root.children("Error")) {
    const std::string code = e.child_value("Code");
    if (code == "NoSuchKey") continue;  // gone already
    return Fail(fmt::format("S3 {}: {} {}: {}", what, gojson::Quote(e.child_value("Key")), code,
                            e.child_value("Message")));
  }
  return {};
}

Result<blob::Page> ParseS3Listing(std::string_view what, std::string_view body) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return Fail(fmt::format("S3 {}: answer is not XML: {}", what, parsed.description()));
  auto root = doc.child("ListBucketResult");
  if (!root) return Fail(fmt::format("S3 {}: answer is not a ListBucketResult", what));
  blob::Page page;
  for (auto c : root.children("Contents")) {
    blob::ObjectInfo o;
    o.name = c.child_value("Key");
    const std::string_view size = c.child_value("Size");
    // The whole text has to be a non-negative number: an empty size, "12x" and "-1" each fail the
    // listing instead of yielding a wrong entry.
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), o.size);
    if (o.name.empty() || ec != std::errc() || end != size.data() + size.size() || o.size < 0)
      return Fail(fmt::format("S3 {}: bad entry in the listing", what));
    page.objects.push_back(std::move(o));
  }
  // An empty next_token marks the last page, so a truncated answer without a token must fail;
  // otherwise the listing would end early and look complete.
  if (std::string_view(root.child_value("IsTruncated")) == "true") {
    page.next_token = root.child_value("NextContinuationToken");
    if (page.next_token.empty())
      return Fail(fmt::format("S3 {}: truncated listing without a continuation token", what));
  }
  return page;
}

// One client for all buckets, built at the first call; C++ makes that initialisation happen once
// even when threads race for it.
net::HttpClient& ObjectStoreClient() {
  static net::HttpClient client;
  return client;
}

Result<std::shared_ptr<S3Client>> S3Client::New(S3Config config) {
  auto base = BaseOf(config.endpoint);
  if (!base) return Fail(base.error());
  if (config.access_key_id.empty() || config.secret_access_key.empty())
    return Fail("incomplete key pair");
  // 1000 is the most keys S3 returns in one page; a smaller size only makes a listing take more
  // requests.
  if (config.page_size < 1 || config.page_size > 1000) return Fail("page size out of 1..1000");
  std::shared_ptr<S3Client> c(new S3Client());
  c->config_ = std::move(config);
  c->base_ = std::move(*base);
  return c;
}

// Sends no request, so a bucket that does not exist shows up at the first operation. The name
// check also matters for the URL, where the bucket is inserted without encoding.
Result<std::shared_ptr<blob::Bucket>> S3Client::OpenBucket(const std::string& bucket) {
  if (!ValidBucketName(bucket))
    return Fail(fmt::format("invalid bucket name {}", gojson::Quote(bucket)));
  return std::make_shared<S3Bucket>(config_, base_, bucket);
}

}  // namespace orrery::storage
