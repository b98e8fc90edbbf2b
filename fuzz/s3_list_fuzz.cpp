// S3 answers: a ListObjectsV2 page, a multi-object delete result and the
// <Error> document of a refused request. Input: the first byte picks the
// status of the refusal, the rest is the answer body given to all three.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/http_client.h"
#include "sync/storage/s3.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr long kStatus[] = {400, 401, 403, 404, 409, 500, 503, 301};
  orrery::net::HttpResponse r;
  r.status = kStatus[data[0] % 8];
  r.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto page = orrery::storage::ParseS3Listing("list", r.body)) {
    for (const auto& o : page->objects) {
      if (o.name.empty() || o.size < 0) __builtin_trap();
    }
  }
  (void)orrery::storage::ParseS3DeleteResult("delete", r.body);
  (void)orrery::storage::S3StatusError("get", r);
  return 0;
}
