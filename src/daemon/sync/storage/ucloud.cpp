/*
 * Reads, writes and lists objects in a UCloud bucket over HTTP. NewRequest builds each request
 * from the host the constructor parsed and the headers the authorizer returns; signing::Send or
 * StartUpload then carries it out. hasError turns the answer's status into success, ErrNotFound or
 * an error with the store's own code. JSON listings go through ParseUcloudList, whose members are
 * picked by the small Take helpers. The bucket's fields are set once in the constructor, and a bad
 * endpoint shows only when a request is built.
 */
#include "sync/storage/ucloud.h"

#include <fmt/format.h>

#include <limits>

#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace orrery::storage {
namespace {

using nlohmann::json;
using signing::ErrNotFound;

// Members of an answer object are matched without regard to case; when
// several match, the last one counts.
template <typename Fn>
Result<> EachMember(const json& object, Fn&& fn) {
  // The callback gets the name in lower case and must compare it with lower-case text; its first
  // failure ends the walk. nlohmann::json keeps members sorted by name, so the last match is the
  // last in that order and not in the answer's text: "size" comes after "Size" and wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (auto r = fn(Lower(it.key()), it.value()); !r) return r;
  }
  return {};
}

Result<> TakeText(const json& v, const char* name, std::string* out) {
  // A null counts as a missing member: the caller's earlier value or default stays.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(fmt::format("member {} is not a string", name));
  *out = v.get<std::string>();
  return {};
}

template <typename Int>
Result<> TakeInt(const json& v, const char* name, Int* out) {
  if (v.is_null()) return {};
  // Unsigned numbers are compared as 64-bit unsigned first, because one above the signed range
  // would turn negative if read as signed. For a 32-bit Int, 2147483647 fits and 2147483648 does
  // not; 1.0 is refused too, as it is stored as a float.
  const bool fits =
      v.is_number_unsigned()
          ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())
          : v.is_number_integer() && v.get<std::int64_t>() >= std::numeric_limits<Int>::min() &&
                v.get<std::int64_t>() <= std::numeric_limits<Int>::max();
  if (!fits) return Fail(fmt::format("member {} is not a {}-bit integer", name, sizeof(Int) * 8));
  *out = static_cast<Int>(v.get<std::int64_t>());
  return {};
}

// The check of every answer: 2xx is success, 404 the missing object, and
// anything else an error with the store's return code and message.
Result<> hasError(const net::HttpResponse& r) {
  // The status alone decides here, so a missing object is recognised even when the answer has no
  // body, as with HEAD.
  if (r.status == 404) return Fail(Error::Wrap("API", ErrNotFound));
  if (r.status >= 200 && r.status < 300) return {};
  std::int32_t code = 0;
  std::string message;
  // The lambda gathers the ways decoding can fail so that they share one prefix below. Either way
  // the result is an error. Members that are absent keep their defaults:
  // {"RetCode":-1,"ErrMsg":"x"} ends as "-1: x", and {} as "0: ".
  auto decoded = [&]() -> Result<> {
    if (r.read_error) return Fail(*r.read_error);
    auto j = orrery::json::Parse(r.body);
    if (!j) return Fail(j.error());
    if (!j->is_object()) return Fail("answer is not a JSON object");
    return EachMember(*j, [&](const std::string& key, const json& v) -> Result<> {
      if (key == "retcode") return TakeInt(v, "RetCode", &code);
      if (key == "errmsg") return TakeText(v, "ErrMsg", &message);
      return {};
    });
  }();
  if (!decoded) return Fail(Error::Wrap("Parse RespError", decoded.error()));
  return Fail(Error::Wrap("API", Error(fmt::format("{}: {}", code, message))));
}

}  // namespace

// Unknown members are skipped, and a missing or null DataSet gives a page without objects. One
// malformed entry fails the whole page, so a caller doesn't take a partial listing for a full one.
Result<signing::ListPageResult> ParseUcloudList(std::string_view body) {
  auto j = orrery::json::Parse(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("answer is not a JSON object");
  signing::ListPageResult page;
  auto r = EachMember(*j, [&](const std::string& key, const json& v) -> Result<> {
    if (key == "nextmarker") return TakeText(v, "NextMarker", &page.NextPageToken);
    if (key != "dataset" || v.is_null()) return {};
    if (!v.is_array()) return Fail("member DataSet is not an array");
    // If DataSet occurs twice in different case, the later array replaces the earlier one instead
    // of adding to it.
    page.Objects.clear();
    for (const auto& entry : v) {
      signing::ListedObject o;
      // A null entry is still listed, as an object with default fields; a number, string or array
      // is an error.
      if (!entry.is_null() && !entry.is_object()) return Fail("DataSet entry is not an object");
      // ModifyTime is in Unix seconds; an entry without it gets time 0, the start of 1970.
      std::int64_t modified = 0;
      if (entry.is_object()) {
        auto e = EachMember(entry, [&](const std::string& k, const json& ev) -> Result<> {
          if (k == "filename") return TakeText(ev, "FileName", &o.Key);
          if (k == "size") return TakeInt(ev, "Size", &o.Size);
          if (k == "modifytime") return TakeInt(ev, "ModifyTime", &modified);
          return {};
        });
        if (!e) return e;
      }
      o.ModTime = FromUnixSeconds(modified);
      page.Objects.push_back(std::move(o));
    }
    return {};
  });
  if (!r) return Fail(r.error());
  return page;
}

ucloudBucket::ucloudBucket(std::string bucket, std::string endpoint,
                           std::shared_ptr<const signing::Authorizer> auth)
    : bucket_(std::move(bucket)), auth_(std::move(auth)) {
  // An unusable endpoint leaves the host empty: every request then fails
  // as it is built.
  if (auto e = ParseEndpoint(endpoint)) {
    scheme_ = e->Scheme;
    host_ = e->Host;
  }
}

Result<net::HttpRequest> ucloudBucket::NewRequest(const requestOptions& options) const {
  // The bucket becomes a label of the host name: only letters, digits and
  // hyphens keep the URL on the store's own domain.
  const bool label_ok =
      !bucket_.empty() && bucket_.find_first_not_of(
                              "abcdefghijklmnopqrstuvwxyz"
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") == std::string::npos;
  // The check comes before signing, so no authorization is asked for a host that can't be used.
  // "my-bucket" passes; "a.b" would add a label and "a/b" would end the host name early, so both
  // are refused.
  if (host_.empty() || !label_ok)
    return Fail(Error::Wrap("NewRequest", Error("no valid bucket host")));
  // The escaped path is used both in the URL and for the signature; the two must stay the same
  // text or the signature would cover another path than the one sent.
  const std::string path = signing::EscapePath(options.Path);
  net::HttpRequest req;
  req.method = options.Method;
  req.url = scheme_ + "://" + bucket_ + "." + host_ + "/" + path;
  if (options.QueryParams) {
    std::string query;
    // A parameter without a value is written as its bare name, while an empty value keeps its "=".
    // A first listing below "P" starts with ?list&prefix=P&marker=.
    for (const auto& [name, value] : *options.QueryParams) {
      if (!query.empty()) query += '&';
      query += PercentEncode(name, false);
      if (value) query += "=" + PercentEncode(*value, false);
    }
    req.url += "?" + query;
  }
  // The query itself is not handed to the authorizer; of a listing it learns only the prefix,
  // through ListPrefix.
  auto headers = auth_->Authorization(signing::AuthOptions{.Bucket = bucket_,
                                                           .Method = options.Method,
                                                           .Path = path,
                                                           .ContentType = options.ContentType,
                                                           .ContentMD5 = options.ContentMD5,
                                                           .ListPrefix = options.ListPrefix});
  if (!headers) return Fail(Error::Wrap("Authorization", headers.error()));
  // This replaces the whole header list, so callers add their own headers, such as Range or
  // metadata, to the returned request.
  req.headers = headers->Items();
  return req;
}

Result<signing::Attributes> ucloudBucket::Attributes(const Context& ctx,
                                                     std::string_view key) const {
  auto req = NewRequest({.Method = "HEAD", .Path = std::string(key)});
  if (!req) return Fail(Error::Wrap("NewRequest", req.error()));
  auto r = signing::Send(ctx, std::move(*req));
  if (!r) return Fail(Error::Wrap("Http", r.error()));
  if (auto e = hasError(*r); !e) return Fail(e.error());
  signing::Attributes a;
  a.Metadata = r->HeadersAfter("x-ufile-meta-");
  a.ContentType = r->Header("Content-Type");
  a.Size = -1;  // unknown without a length
  // A missing length is allowed and leaves -1, but one that is present must be a decimal number of
  // at least 0.
  if (r->HasHeader("Content-Length")) {
    auto n = ParseDecimal(r->Header("Content-Length"));
    if (!n || *n < 0) return Fail(Error::Wrap("Parse size", n ? Error("negative") : n.error()));
    a.Size = *n;
  }
  // Unlike the length, the time has no fallback: a date that can't be parsed fails the whole call.
  auto mod = ParseHTTPDate(r->Header("Last-Modified"));
  if (!mod) return Fail(Error::Wrap("Parse modTime", mod.error()));
  a.ModTime = *mod;
  return a;
}

Result<signing::ListPageResult> ucloudBucket::ListPaged(const Context& ctx,
                                                        const signing::ListOptions& options) const {
  std::vector<std::pair<std::string, std::optional<std::string>>> params = {
      {"list", std::nullopt}, {"prefix", options.Prefix}, {"marker", options.PageToken}};
  // Without a positive page size no limit is sent, and the store picks its own.
  if (options.PageSize > 0) params.emplace_back("limit", std::to_string(options.PageSize));
  auto req =
      NewRequest({.Method = "GET", .ListPrefix = options.Prefix, .QueryParams = std::move(params)});
  if (!req) return Fail(Error::Wrap("NewRequest", req.error()));
  req->max_body = blob::kMaxListPageBytes;
  auto r = signing::Send(ctx, std::move(*req));
  if (!r) return Fail(Error::Wrap("Http", r.error()));
  if (auto e = hasError(*r); !e) return Fail(e.error());
  // A body that broke off must not be parsed as a listing. The status is checked first so that the
  // store's refusal is reported ahead of a read failure.
  if (r->read_error) return Fail(Error::Wrap("Parse list", *r->read_error));
  auto page = ParseUcloudList(r->body);
  if (!page) return Fail(Error::Wrap("Parse list", page.error()));
  return page;
}

Result<std::unique_ptr<signing::Reader>> ucloudBucket::NewRangeReader(const Context& ctx,
                                                                      std::string_view key,
                                                                      std::int64_t offset,
                                                                      std::int64_t length) const {
  if (offset < 0) offset = 0;
  // The end of an HTTP range is inclusive, hence the -1: offset 10 and length 5 give bytes=10-14.
  // A negative length leaves the end open.
  std::string range = fmt::format("bytes={}-", offset);
  if (length > 0) range += std::to_string(offset + length - 1);
  // A negative offset has become 0 by now, so it counts as a whole read too. Only a whole read may
  // accept a plain 200 or take a 416 for an empty object.
  const bool whole = offset == 0 && length < 0;

  auto req = NewRequest({.Method = "GET", .Path = std::string(key)});
  if (!req) return Fail(Error::Wrap("NewRequest", req.error()));
  req->headers.emplace_back("Range", range);
  req->max_body = blob::kMaxObjectBytes;
  auto r = signing::Send(ctx, std::move(*req));
  if (!r) return Fail(Error::Wrap("Http", r.error()));

  // A store refuses the range from 0 of an empty object; that object
  // reads as empty.
  bool empty = false;
  // The 416 is believed to mean "empty" only if the attributes confirm a size of 0. If they can't
  // be had or show another size, the original 416 is reported, not the failure of the second
  // request.
  if (whole && r->status == 416) {
    auto a = Attributes(ctx, key);
    if (a && a->Size == 0)
      empty = true;
    else if (auto e = hasError(*r); !e)
      return Fail(e.error());
  }
  if (!empty) {
    if (auto e = hasError(*r); !e) return Fail(e.error());
    // A store that ignores Range answers 200 with the object from its first byte. For a partial
    // read those would be the wrong bytes, so only 206 will do there.
    if (r->status != 206 && !(whole && r->status == 200)) return Fail(Error("Range no support"));
    if (r->read_error) return Fail(Error::Wrap("Http", *r->read_error));
  }

  // The reader reports the size of the whole object, which the length of a 206 answer doesn't
  // give, so the attributes take a request of their own.
  auto a = Attributes(ctx, key);
  if (!a) return Fail(Error::Wrap("Reader attribute", a.error()));
  return std::make_unique<signing::Reader>(empty ? std::string() : std::move(r->body),
                                           a->ContentType, a->ModTime, a->Size);
}

Result<std::unique_ptr<signing::Writer>> ucloudBucket::NewTypedWriter(
    const Context& ctx, std::string_view key, std::string_view content_type,
    const signing::WriterOptions& options) const {
  // ContentMD5 arrives as raw digest bytes and is passed on in hex. An empty digest stays empty,
  // meaning that none was given.
  auto req = NewRequest(
      {.Method = "POST",
       .Path = std::string(key),
       .ContentType = std::string(content_type),
       .ContentMD5 = options.ContentMD5.empty() ? std::string() : HexEncode(options.ContentMD5)});
  if (!req) return Fail(Error::Wrap("NewRequest", req.error()));
  // Metadata is added after signing, so the authorizer doesn't see it. The prefix must match the
  // one Attributes looks for when reading it back.
  for (const auto& [k, v] : options.Metadata)
    req->headers.emplace_back(net::CanonicalHeaderKey("x-ufile-meta-" + k), v);
  // hasError goes along so that the upload's answer is judged by the same rules as the others.
  return signing::StartUpload(ctx, std::move(*req), &hasError);
}

Result<net::HttpRequest> ucloudBucket::ObjectRequest(std::string_view method,
                                                     std::string_view key) const {
  // No content type or digest is set, so the signature is made with both empty.
  return NewRequest({.Method = std::string(method), .Path = std::string(key)});
}

Result<> ucloudBucket::CheckAnswer(const net::HttpResponse& r) const { return hasError(r); }

Result<blob::Page> ucloudBucket::listPage(const Context& ctx, std::string_view prefix,
                                          std::string_view page_token) {
  // Asking for the largest page keeps the number of requests for a long listing down.
  auto page = ListPaged(ctx, {.Prefix = std::string(prefix),
                              .PageSize = signing::kMaxPageSize,
                              .PageToken = std::string(page_token)});
  if (!page) return Fail(page.error());
  return ToPage(std::move(*page));
}

Result<blob::Page> ucloudBucket::listPageAfter(const Context& ctx, std::string_view prefix,
                                               std::string_view start_after) {
  // The store's marker serves both purposes: a start name is sent just as a page token would be.
  return listPage(ctx, prefix, start_after);
}

std::shared_ptr<ucloudBucket> OpenUcloudBucket(const std::string& bucket,
                                               std::shared_ptr<const signing::Authorizer> auth,
                                               const std::string& endpoint) {
  // An unusable endpoint isn't reported here: the caller still gets a bucket, and its first
  // request fails.
  return std::make_shared<ucloudBucket>(bucket, endpoint, std::move(auth));
}

}  // namespace orrery::storage
