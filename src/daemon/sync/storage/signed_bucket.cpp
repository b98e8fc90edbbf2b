/*
 * Builds the blob layer's whole-object operations out of the few requests a concrete driver
 * supplies. Reads and writes run through the driver's range reader and typed writer, deletes
 * through its signed request and its own judgement of the store's answer. Errors are passed up so
 * that their root cause can still be tested, which is what the two predicates look at.
 */
#include "sync/storage/signed_bucket.h"

#include <utility>

namespace orrery::storage {

Result<> SignedBucket::Delete(const Context& ctx, std::string_view key) const {
  auto req = ObjectRequest("DELETE", key);
  if (!req) return Fail(Error::Wrap("NewRequest", req.error()));
  auto r = signing::Send(ctx, std::move(*req));
  if (!r) return Fail(Error::Wrap("Http", r.error()));
  return CheckAnswer(*r);
}

Result<std::string> SignedBucket::SignedURL(std::string_view) const {
  return Fail(signing::ErrNotImplemented);
}

bool SignedBucket::IsNotExist(const Error& e) const {
  return e.RootCause().Is(signing::ErrNotFound);
}

bool SignedBucket::IsNotImplemented(const Error& e) {
  return e.RootCause().Is(signing::ErrNotImplemented);
}

blob::Page SignedBucket::ToPage(signing::ListPageResult page) {
  blob::Page out;
  for (auto& o : page.Objects) out.objects.push_back({std::move(o.Key), o.Size});
  out.next_token = std::move(page.NextPageToken);
  return out;
}

Result<std::string> SignedBucket::readObject(const Context& ctx, std::string_view name) {
  // Offset 0 with a negative length asks for everything up to the end.
  auto reader = NewRangeReader(ctx, name, 0, -1);
  if (!reader) return Fail(reader.error());
  return (*reader)->ReadAll();
}

Result<> SignedBucket::writeObject(const Context& ctx, std::string_view name, std::string_view data,
                                   std::string_view content_type, std::string_view content_md5,
                                   const blob::Metadata& metadata) {
  auto writer = NewTypedWriter(ctx, name, content_type,
                               {.ContentMD5 = std::string(content_md5), .Metadata = metadata});
  if (!writer) return Fail(writer.error());
  // A failed write is held back rather than returned at once, because Close has to run first: it
  // ends the body and waits for the store's answer. The write error is reported only when Close
  // succeeds.
  auto wrote = (*writer)->Write(data);
  // The upload's own answer explains a body it stopped reading.
  if (auto closed = (*writer)->Close(); !closed) return closed;
  if (!wrote) return Fail(wrote.error());
  return {};
}

Result<blob::Metadata> SignedBucket::readMetadata(const Context& ctx, std::string_view name) {
  auto a = Attributes(ctx, name);
  if (!a) return Fail(a.error());
  return std::move(a->Metadata);
}

Result<> SignedBucket::deleteObject(const Context& ctx, std::string_view name) {
  return Delete(ctx, name);
}

}  // namespace orrery::storage
