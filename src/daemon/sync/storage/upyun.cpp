/*
 * Talks to an UpYun bucket over HTTP and turns its answers into the storage layer's attributes,
 * listings, readers and writers. An operation starts in NewRequest, which builds the encoded path
 * and has the authorizer sign it; the operation then adds its own headers or body cap and sends
 * the request. Failed answers become errors through one shared check, apart from a listing of a
 * missing directory, which counts as empty. Listing bodies go through a small tab-separated
 * parser. The bucket object remembers nothing between calls: the position in a listing lives in
 * the token handed back to the caller.
 */
#include "sync/storage/upyun.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/digest.h"
#include "base/gojson.h"
#include "base/text.h"
#include "base/time.h"

namespace orrery::storage {
namespace {

using signing::ErrNotFound;

// The store's X-Error-Code values, as ranges of codes with the description
// of their class, and the codes whose own description callers and logs rely
// on.
struct CodeRange {
  // Both ends belong to the range.
  int first, last;
  const char* text;
};
// The ranges do not overlap, so their order is free. A gap between them is a code without a
// description: 50300004 matches no row, and UpyunErrorText answers it with an empty text.
constexpr std::array<CodeRange, 18> kCodeRanges = {{
    {40000001, 40000038, "bad request"},
    {40010001, 40010003, "bad request"},
    {40010029, 40010029, "bad request"},
    {40010033, 40010033, "bad request"},
    {40011001, 40011034, "bad request"},
    {40011051, 40011062, "bad request"},
    {40011091, 40011092, "bad request"},
    {40100001, 40100021, "unauthorized"},
    {40300001, 40300030, "forbidden"},
    {40400001, 40400002, "not found"},
    {40600001, 40600002, "not acceptable"},
    {40800001, 40800001, "request timeout"},
    {41500001, 41500001, "unsupported media type"},
    {42900001, 42900004, "too many requests"},
    {50300000, 50300003, "service unavailable"},
    {50300006, 50300018, "service unavailable"},
    {50300020, 50300036, "service unavailable"},
    {50300038, 50300043, "service unavailable"},
}};

// Looked up before the ranges, because each of these codes also lies inside one: 40000006 would
// otherwise read just as "bad request".
constexpr std::pair<int, const char*> kTellingCodes[] = {
    {40000006, "content md5 not match"},     {40100001, "need date header"},
    {40100002, "date offset error"},         {40100005, "signature error"},
    {40300006, "authorization has expired"}, {40400001, "file or directory not found"},
    {42900001, "too many requests"},
};

// Text, not a number, because it is compared with the raw header value.
constexpr const char* kNotFoundCode = "40400001";

// Wrapping ErrNotFound is what lets a caller tell a missing object from other failures, and only
// 40400001 does so. Its neighbour 40400002 is also described as "not found" but comes out as an
// ordinary error. An empty code gives ": unknown" after the prefix.
Error ApiError(const net::HttpResponse& r) {
  const std::string code = r.Header("X-Error-Code");
  if (code == kNotFoundCode) return Error::Wrap("API", ErrNotFound);
  return Error::Wrap("API", Error(fmt::format("{}: {}", code, UpyunErrorText(code))));
}

// The error check of every answer: 200 alone is success.
Result<> hasError(const net::HttpResponse& r) {
  if (r.status == 200) return {};
  return Fail(ApiError(r));
}

// Shared by metadata and reads. A date that does not parse fails the whole call instead of
// yielding a made-up time.
Result<std::chrono::system_clock::time_point> ModTime(const net::HttpResponse& r) {
  auto t = ParseHTTPDate(r.Header("Last-Modified"));
  if (!t) return Fail(Error::Wrap("Parse ModTime", t.error()));
  return t;
}

// A field-by-field reader of tab-separated records under the usual CSV
// quoting rules: a field that begins with a quote runs to the closing quote
// ("" is a quote inside it, line ends included); a quote elsewhere in an
// unquoted field, or text after a closing quote, is an error. Empty lines
// are skipped; "\r\n" ends a line like "\n". Every record must have as many
// fields as the first.
class TsvReader {
 public:
  // Keeps a view, so the body must outlive the reader; the fields it returns are copies.
  explicit TsvReader(std::string_view body) : s_(body) {}

  // A record, or nullopt at the end; an error for a malformed one.
  Result<std::optional<std::vector<std::string>>> Next() {
    // Skipped lines still count, so that the line numbers in errors match the body.
    while (pos_ < s_.size() && (s_[pos_] == '\n' || s_.substr(pos_, 2) == "\r\n")) {
      pos_ += s_[pos_] == '\n' ? 1 : 2;
      ++line_;
    }
    if (pos_ >= s_.size()) return std::optional<std::vector<std::string>>();
    // Errors name the line the record starts on, even after a quoted field with line ends has
    // carried line_ further down.
    const int start_line = ++line_;
    std::vector<std::string> fields;
    // One pass per field. A tab leads to another pass, so a body ending in a tab still yields a
    // last, empty field: a record of "a" and a tab has two fields.
    for (;;) {
      std::string field;
      if (pos_ < s_.size() && s_[pos_] == '"') {
        ++pos_;
        for (;;) {
          if (pos_ >= s_.size())
            return Fail(fmt::format("record on line {}: extraneous or missing \" in quoted-field",
                                    start_line));
          const char c = s_[pos_];
          if (c != '"') {
            // A "\r\n" inside quotes is stored as a plain "\n"; a lone "\r" is kept as it stands.
            if (c == '\r' && s_.substr(pos_, 2) == "\r\n") {
              field += '\n';
              pos_ += 2;
              ++line_;
              continue;
            }
            if (c == '\n') ++line_;
            field += c;
            ++pos_;
            continue;
          }
          // A second quote right behind this one stands for a quote character and the field goes
          // on; anything else means the field has ended.
          ++pos_;
          if (pos_ < s_.size() && s_[pos_] == '"') {
            field += '"';
            ++pos_;
            continue;
          }
          break;
        }
        fields.push_back(std::move(field));
        // After the closing quote only the end of the body, a tab or a line end is accepted.
        if (pos_ >= s_.size()) break;
        if (s_[pos_] == '\t') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == '\n' || s_.substr(pos_, 2) == "\r\n") {
          pos_ += s_[pos_] == '\n' ? 1 : 2;
          break;
        }
        return Fail(
            fmt::format("record on line {}: extraneous or missing \" in quoted-field", start_line));
      }
      // Two characters are compared for the line end, so a "\r" without "\n" behind it stays part
      // of the field.
      while (pos_ < s_.size() && s_[pos_] != '\t' && s_[pos_] != '\n' &&
             s_.substr(pos_, 2) != "\r\n") {
        if (s_[pos_] == '"')
          return Fail(fmt::format("record on line {}: bare \" in non-quoted-field", start_line));
        field += s_[pos_++];
      }
      fields.push_back(std::move(field));
      if (pos_ >= s_.size()) break;
      if (s_[pos_] == '\t') {
        ++pos_;
        continue;
      }
      pos_ += s_[pos_] == '\n' ? 1 : 2;
      break;
    }
    // The first record fixes the field count for the rest of the body; -1 means none has been read
    // yet.
    if (want_ < 0) want_ = static_cast<int>(fields.size());
    if (static_cast<int>(fields.size()) != want_)
      return Fail(fmt::format("record on line {}: wrong number of fields", start_line));
    return std::optional(std::move(fields));
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 0;
  int want_ = -1;
};

}  // namespace

// Eight characters without a sign keep the number at 99999999 or below, so the cast to int cannot
// overflow. Text that is not such a number gets an empty description, the same as a number outside
// the table.
std::string UpyunErrorText(std::string_view code) {
  if (code.empty()) return "unknown";
  auto number = ParseDecimal(code);
  if (!number || code.size() != 8 || code.front() == '+' || code.front() == '-') return {};
  const auto n = static_cast<int>(*number);
  for (auto [c, text] : kTellingCodes) {
    if (c == n) return text;
  }
  for (const auto& r : kCodeRanges) {
    if (n >= r.first && n <= r.last) return r.text;
  }
  return {};
}

// One malformed record fails the whole page, so a caller does not take a partial listing for a
// full one. With dir "a/" and name_prefix "b", the name "bc" becomes the key "a/bc" and "cd" is
// dropped. An empty body gives an empty page.
Result<signing::ListPageResult> ParseUpyunList(std::string_view body, std::string_view dir,
                                               std::string_view name_prefix) {
  signing::ListPageResult page;
  TsvReader reader(body);
  for (;;) {
    auto record = reader.Next();
    if (!record) return Fail(Error::Wrap("Parse List", record.error()));
    // A successful result holding nullopt is the end of the body, not an error.
    if (!*record) break;
    const auto& f = **record;
    // The reader already holds later records to the first one's field count, so this can fail only
    // on the first record.
    if (f.size() != 4) return Fail(Error::Wrap("Parse List", Error("bad result")));
    // Names are filtered before the numbers are parsed, so a bad size or date in a dropped record
    // does not fail the page.
    if (!f[0].starts_with(name_prefix)) continue;
    signing::ListedObject o;
    o.Key = std::string(dir) + f[0];
    auto size = ParseDecimal(f[2]);
    if (!size) return Fail(Error::Wrap("Parse file size", size.error()));
    o.Size = *size;
    auto seconds = ParseDecimal(f[3]);
    if (!seconds) return Fail(Error::Wrap("Parse file date", seconds.error()));
    o.ModTime = FromUnixSeconds(*seconds);
    page.Objects.push_back(std::move(o));
  }
  return page;
}

upyunBucket::upyunBucket(std::string bucket, std::string endpoint,
                         std::shared_ptr<const signing::Authorizer> auth)
    : bucket_(std::move(bucket)), auth_(std::move(auth)) {
  // An unusable endpoint leaves the host empty: every request then fails
  // as it is built.
  if (auto e = ParseEndpoint(endpoint)) {
    scheme_ = e->Scheme;
    host_ = e->Host;
  }
}

// The path is built once and used for both the URL and the signature, since the two must agree
// byte for byte.
Result<net::HttpRequest> upyunBucket::NewRequest(const requestOptions& options) const {
  if (host_.empty()) return Fail(Error::Wrap("NewRequest", Error("no valid API endpoint")));
  const std::string path =
      "/" + signing::EscapePath(bucket_) + "/" + signing::EscapePath(options.Path);
  net::HttpRequest req;
  req.method = options.Method;
  req.url = scheme_ + "://" + host_ + path;
  auto headers = auth_->Authorization(signing::AuthOptions{.Bucket = bucket_,
                                                           .Method = options.Method,
                                                           .Path = path,
                                                           .ContentType = options.ContentType,
                                                           .ContentMD5 = options.ContentMD5,
                                                           .ListPrefix = ""});
  if (!headers) return Fail(Error::Wrap("Authorization", headers.error()));
  // This sets the whole header list, so callers append their own headers afterwards; those are not
  // passed to the authorizer.
  req.headers = headers->Items();
  return req;
}

// Asks with HEAD, so everything comes from the headers. The status is checked first, because an
// error answer need not carry the size or date parsed below.
Result<signing::Attributes> upyunBucket::Attributes(const Context& ctx,
                                                    std::string_view key) const {
  auto req = NewRequest({.Method = "HEAD", .Path = std::string(key)});
  if (!req) return Fail(Error::Wrap("NewRequest", req.error()));
  auto r = signing::Send(ctx, std::move(*req));
  if (!r) return Fail(Error::Wrap("Http", r.error()));
  if (auto e = hasError(*r); !e) return Fail(e.error());

  signing::Attributes a;
  static constexpr std::string_view kMeta = "X-Upyun-Meta-";
  for (const auto& [name, value] : r->headers) {
    // Bringing the name to canonical form first makes the prefix test independent of the letter
    // case the server used.
    const std::string canonical = net::CanonicalHeaderKey(name);
    if (canonical.size() <= 12 || !canonical.starts_with(kMeta)) continue;
    const std::string key_name = Lower(canonical.substr(canonical.rfind('-') + 1));
    a.Metadata.emplace(key_name, value);  // the first value counts
  }
  // The object's size is read from the store's own header; one that does not parse fails the call.
  auto size = ParseDecimal(r->Header("x-upyun-file-size"));
  if (!size) return Fail(Error::Wrap("Parse size", size.error()));
  a.Size = *size;
  a.ContentType = r->Header("Content-Type");
  auto mod = ModTime(*r);
  if (!mod) return Fail(mod.error());
  a.ModTime = *mod;
  return a;
}

// Splits the prefix at its last slash: "a/b/c" lists the directory "a/b/" and keeps names
// beginning with "c", while "c" alone lists the bucket's root. Because names are dropped after the
// store has made up the page, a page can hold no objects and still have a next token. Callers must
// go on until NextPageToken is empty, not until a page is empty.
Result<signing::ListPageResult> upyunBucket::ListPaged(const Context& ctx,
                                                       signing::ListOptions* options) const {
  signing::ListOptions defaults;
  if (options == nullptr) options = &defaults;
  // The limit is written into the caller's struct, so passing it again repeats the size used here.
  // Zero, negative and too large values all become the maximum.
  if (options->PageSize <= 0 || options->PageSize > signing::kMaxPageSize)
    options->PageSize = signing::kMaxPageSize;
  const auto slash = options->Prefix.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : options->Prefix.substr(0, slash + 1);
  const std::string name = options->Prefix.substr(dir.size());

  auto req = NewRequest({.Method = "GET", .Path = dir});
  if (!req) return Fail(Error::Wrap("NewRequest", req.error()));
  req->headers.emplace_back("X-List-Iter", options->PageToken);
  req->headers.emplace_back("X-List-Limit", std::to_string(options->PageSize));
  req->max_body = blob::kMaxListPageBytes;
  auto r = signing::Send(ctx, std::move(*req));
  if (!r) return Fail(Error::Wrap("Http", r.error()));
  // A directory comes into being with its first object: one that does not
  // exist holds nothing.
  if (r->status == 404 && r->Header("X-Error-Code") == kNotFoundCode)
    return signing::ListPageResult{};
  if (auto e = hasError(*r); !e) return Fail(e.error());
  // A good status does not vouch for the body: parsing one whose reading failed could pass a
  // partial page off as complete.
  if (r->read_error) return Fail(Error::Wrap("Parse List", *r->read_error));

  auto page = ParseUpyunList(r->body, dir, name);
  if (!page) return Fail(page.error());
  const std::string iter = r->Header("x-upyun-list-iter");
  // Both a missing iterator and the end marker leave NextPageToken empty, which is how the caller
  // learns that the listing is done.
  if (!iter.empty() && iter != kUpyunListEnd) page->NextPageToken = iter;
  return page;
}

// No range is sent to the store, so even a few bytes cost a download of the whole object, held in
// memory up to the body cap.
Result<std::unique_ptr<signing::Reader>> upyunBucket::NewRangeReader(const Context& ctx,
                                                                     std::string_view key,
                                                                     std::int64_t offset,
                                                                     std::int64_t length) const {
  auto req = NewRequest({.Method = "GET", .Path = std::string(key)});
  if (!req) return Fail(Error::Wrap("NewRequest", req.error()));
  req->max_body = blob::kMaxObjectBytes;
  auto r = signing::Send(ctx, std::move(*req));
  if (!r) return Fail(Error::Wrap("Http", r.error()));
  if (auto e = hasError(*r); !e) return Fail(e.error());
  if (r->read_error) return Fail(Error::Wrap("Http", *r->read_error));
  auto mod = ModTime(*r);
  if (!mod) return Fail(mod.error());

  // The reader is told the size of the whole object, not of the cut, so it is taken before the
  // body is moved away. An unreadable Content-Length falls back to the bytes received.
  std::int64_t size = static_cast<std::int64_t>(r->body.size());
  if (r->HasHeader("Content-Length")) {
    if (auto n = ParseDecimal(r->Header("Content-Length"))) size = *n;
  }
  // The store always sends the whole object; the asked range is cut here.
  std::string body = std::move(r->body);
  // Clamping keeps substr from throwing on an offset past the end. For a body of 10 bytes, offset
  // 8 with length 5 gives the last 2 bytes, offset 12 gives an empty body, and a negative offset
  // starts at 0.
  const auto start = static_cast<std::size_t>(
      std::clamp<std::int64_t>(offset, 0, static_cast<std::int64_t>(body.size())));
  std::size_t count = body.size() - start;
  if (length >= 0) count = std::min(count, static_cast<std::size_t>(length));
  body = body.substr(start, count);
  return std::make_unique<signing::Reader>(std::move(body), r->Header("Content-Type"), *mod, size);
}

Result<std::unique_ptr<signing::Writer>> upyunBucket::NewTypedWriter(
    const Context& ctx, std::string_view key, std::string_view content_type,
    const signing::WriterOptions& options) const {
  // The options carry the digest as raw bytes; the request takes it as hex text. Without a digest
  // it stays empty.
  const std::string md5 = options.ContentMD5.empty() ? "" : HexEncode(options.ContentMD5);
  auto req = NewRequest({.Method = "PUT", .Path = std::string(key), .ContentMD5 = md5});
  if (!req) return Fail(Error::Wrap("NewTypedWriter", req.error()));
  if (!content_type.empty()) req->headers.emplace_back("Content-Type", std::string(content_type));
  // A key beginning with "Content", such as "Content-Disposition", goes out as a header of that
  // name; other keys get the store's metadata prefix, which Attributes looks for when reading
  // back.
  for (const auto& [k, v] : options.Metadata) {
    const std::string name =
        k.size() > 6 && k.starts_with("Content") ? k : std::string("x-upyun-meta-") + k;
    req->headers.emplace_back(net::CanonicalHeaderKey(name), v);
  }
  // The upload's answer is judged by the same check as the other calls. A free function serves
  // here, as the check needs nothing from the bucket.
  return signing::StartUpload(ctx, std::move(*req), &hasError);
}

Result<net::HttpRequest> upyunBucket::ObjectRequest(std::string_view method,
                                                    std::string_view key) const {
  return NewRequest({.Method = std::string(method), .Path = std::string(key)});
}

Result<> upyunBucket::CheckAnswer(const net::HttpResponse& r) const { return hasError(r); }

// Works on local options, because ListPaged writes the page size it settled on into them.
Result<blob::Page> upyunBucket::listPage(const Context& ctx, std::string_view prefix,
                                         std::string_view page_token) {
  signing::ListOptions options{.Prefix = std::string(prefix), .PageToken = std::string(page_token)};
  auto page = ListPaged(ctx, &options);
  if (!page) return Fail(page.error());
  return ToPage(std::move(*page));
}

std::shared_ptr<upyunBucket> OpenUpyunBucket(const std::string& bucket,
                                             std::shared_ptr<const signing::Authorizer> auth,
                                             const std::string& endpoint) {
  return std::make_shared<upyunBucket>(bucket, endpoint, std::move(auth));
}

}  // namespace orrery::storage
