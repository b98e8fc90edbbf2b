// UnlockDevice and the unlock task. The outcome reaches the caller later:
// success as DeviceUnlocked turning true (the helper announces its
// DeveloperMode and the mirror follows), failure as the Error signal
// (type 1 with a developer-mode error text or the helper's error text).
#include "account/unlock.h"

#include <thread>

#include <fmt/format.h>

#include "account/orreryid.h"
#include "base/env.h"
#include "base/log.h"
#include "devmode/errcode.h"
#include "hardware/hardware_json.h"
#include "helperclient/helper_client.h"
#include "net/http_call.h"
#include "runtime/workers.h"

namespace orrery::account {

Result<std::string> doUnlockRequest(const std::string& hardware_json, const std::string& token) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = env::Get(env::kOpenApiNimoApi) + "/unlock/v1";
  req.headers = {{"Content-Type", "application/json"}, {"Access-Token", token}};
  req.body = hardware_json;
  req.body_for_any_status = true;
  req.timeout = kUnlockRequestTimeout;
  auto resp = net::AccountClient().Do(req);
  if (!resp) {
    LOG_WARN("Failed to send post request:{}", resp.error().Text());
    return Fail(resp.error());
  }
  if (resp->read_error) {
    LOG_WARN("Failed to send post request:{}", resp->read_error->Text());
    return Fail(*resp->read_error);
  }
  if (resp->status != 200) {
    // The error carries the body as the log may show it (masked, capped):
    // callers log it again.
    return Fail(fmt::format("unlock answered {}: {}", resp->status, net::BodyForLog(resp->body)));
  }
  return std::move(resp->body);
}

bus::WrapError OrreryID::UnlockDevice() {
  if (!isUserValid()) return proxy_.NewError(Error(devmode::String(devmode::ErrCode::NotLogin)));
  {
    auto lock = proxy_.PropLock();
    if (device_unlocked_) return {};
  }
  // One task at a time: a call made while one runs succeeds without
  // starting another, since that one's outcome answers it too.
  if (unlocking_.exchange(true)) {
    LOG_INFO("unlock already in progress");
    return {};
  }
  runtime::Go("unlock device panic:", [self = shared_from_this()] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{self->unlocking_};
    self->unlockTask();
  });
  return {};
}

void OrreryID::unlockTask() {
  const std::string hw_json = hardware::Bytes(hardware_);
  if (hw_json.empty()) {
    LOG_WARN("No hardware data found:{}", "empty hardware record");
    emitErrorSignal(1, devmode::String(devmode::ErrCode::HardwareInfo));
    return;
  }

  TokenGenerator generator;
  {
    std::lock_guard lock(hooks_mu_);
    generator = token_generator_;
  }
  auto ask = [&] { return generator ? generator() : std::string(); };
  // The cloud service may still be signing in: give it a few seconds, then
  // send whatever it has (an empty token is the server's to refuse).
  for (int i = 0; i < kTokenTries; ++i) {
    if (!ask().empty()) break;
    std::this_thread::sleep_for(kTokenWait);
  }
  const std::string token = ask();

  auto answer = doUnlockRequest(hw_json, token);
  if (!answer) {
    LOG_WARN("Failed to send request:{}", answer.error().Text());
    emitErrorSignal(1, devmode::String(devmode::ErrCode::NetworkRequest));
    return;
  }
  const std::vector<std::uint8_t> blob(answer->begin(), answer->end());
  if (auto r = helperclient::EnableDeveloperMode(blob); !r) {
    LOG_WARN("Failed to enable developer mode:{}", r.error().Text());
    emitErrorSignal(1, r.error().Text());
  }
}

void OrreryID::emitErrorSignal(std::int32_t type, const std::string& message) {
  auto conn = proxy_.conn();
  Result<> sent =
      conn ? conn->Emit(kPath, kInterface, "Error", {bus::Value(type), bus::Value(message)})
           : Fail("service not exported");
  if (!sent) LOG_WARN("Failed to emit signal:{} {}: {}", type, message, sent.error().Text());
}

}  // namespace orrery::account
