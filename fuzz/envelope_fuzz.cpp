// Server answers: the envelope decoder every call layer uses, the untyped
// decoder with its re-encoding, and the log masker that sees whole answers
// on debug lines. None may crash, recurse without bound or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/gojson.h"
#include "base/json.h"
#include "base/mask.h"
#include "net/envelope.h"
#include "net/http_call.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // The account server's envelope and the cloud server's.
  for (const char* type : {"utils.ResponseSt", "client.ResponseSt"}) {
    if (auto r = orrery::net::DecodeResponse(body, type)) {
      (void)orrery::gojson::Marshal(r->Data);
      if (!r->Result) (void)orrery::net::MapResultCode(*r);
    }
  }
  if (auto v = orrery::net::DecodeJSON(body)) {
    (void)orrery::gojson::Marshal(*v);
  }
  (void)orrery::json::Parse(body);
  (void)orrery::MaskBody(body);
  return 0;
}
