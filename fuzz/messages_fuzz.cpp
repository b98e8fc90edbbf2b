// The message records of the message pull: the server's answer as JSON, each
// message, its account-notice and cloud-file-notice contents, and the
// application message built from the latter. None may crash, throw or
// recurse without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "cloud/messages.h"

namespace tc = orrery::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = orrery::json::Parse(text);
  if (!doc) return 0;
  // An answer's list of messages, or one message on its own.
  const nlohmann::json* list = doc->is_array() ? &*doc : nullptr;
  nlohmann::json one = nlohmann::json::array({*doc});
  for (const auto& raw : list ? *list : one) {
    auto msg = tc::DecodeClientMsg(raw);
    if (!msg) continue;
    (void)tc::DecodeUserContent(msg->ContentData);
    if (auto cloud = tc::DecodeCloudContent(msg->ContentData)) {
      (void)tc::EncodeAppMsg(tc::AppMsg{cloud->OptType, cloud->FileName, cloud->FileSign});
    }
  }
  return 0;
}
