/*
 * Pulls a batch of messages from the cloud and works through it in order. PullMsg copies the
 * account's details, asks the server with the stored msgid and hands each array element to
 * analyseMsg, which decodes it, acts on its content type and, once it is dealt with, stores its
 * msgid as the new position. An error from analyseMsg ends the batch and leaves the position at
 * the last stored message. A desktop notice or application callback that fails is only logged, and
 * its message still counts as dealt with.
 */
#include "cloud/messages.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <shared_mutex>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mask.h"
#include "client/cloud_call.h"
#include "net/errno.h"

namespace orrery::cloud {

namespace {

constexpr const char* kRegionRefused = "地区不是国内，不允许次操作";

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A decimal signed 64-bit integer with an optional sign, nothing else.
std::optional<std::int64_t> ParseMsgid(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so one leading plus is removed first: "+12" gives
  // 12.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end must have been reached as
  // well: "12a" yields 12 with the pointer on "a" and is refused. A number too large for 64 bits
  // fails through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// msgid of a message that did not decode as a whole, when it reads.
std::optional<std::int64_t> RawMsgid(const nlohmann::json& raw) {
  const auto* m = record::FindMember(raw, "msgid");
  if (!m || !m->is_string()) return std::nullopt;
  return ParseMsgid(m->get_ref<const std::string&>());
}

// The content decoders' rules (a decoded map put into a record).
class ContentDecoder {
 public:
  // Only a reference to the content is kept, so the JSON value must outlive the decoder.
  ContentDecoder(const nlohmann::json& content, const char* record)
      : c_(content), record_(record) {}

  Result<> Check() const {
    if (c_.is_null() || c_.is_object()) return {};
    return Fail(std::string("'") + record_ + "' expected a map, got '" + json::KindName(c_) + "'");
  }
  void String(const char* key, std::string& out) {
    const auto* m = record::FindMember(c_, key);
    // The first error sticks: later calls do nothing, and result() reports the first bad field. A
    // missing or null key is no error and leaves out at its default.
    if (!r_ || !m || m->is_null()) return;
    if (!m->is_string()) {
      r_ = Fail(std::string("'") + key + "' expected type 'string', got '" + json::KindName(*m) +
                "'");
      return;
    }
    out = m->get<std::string>();
  }
  // A number is taken without its fraction. Values outside int8 are
  // refused rather than wrapped: a wrapped 257 would read as 1.
  void Int8(const char* key, std::int8_t& out) {
    const auto* m = record::FindMember(c_, key);
    if (!r_ || !m || m->is_null()) return;
    if (!m->is_number()) {
      r_ =
          Fail(std::string("'") + key + "' expected type 'int8', got '" + json::KindName(*m) + "'");
      return;
    }
    bool fits = false;
    std::int64_t v = 0;
    if (m->is_number_unsigned()) {
      // Unsigned values need their own branch ahead of the integer one, because is_number_integer
      // is true for them too. Read as int64, 18446744073709551615 would become -1 and pass the
      // range test.
      fits = m->get<std::uint64_t>() <= 127;
      v = fits ? static_cast<std::int64_t>(m->get<std::uint64_t>()) : 0;
    } else if (m->is_number_integer()) {
      v = m->get<std::int64_t>();
      fits = v >= -128 && v <= 127;
    } else {
      // The fraction goes before the range test, so 127.9 becomes 127 and fits, while 128.0 does
      // not.
      const double d = std::trunc(m->get<double>());
      fits = d >= -128.0 && d <= 127.0;  // false for NaN
      v = fits ? static_cast<std::int64_t>(d) : 0;
    }
    if (!fits) {
      r_ = Fail(std::string("'") + key + "' overflows int8: " + m->dump());
      return;
    }
    out = static_cast<std::int8_t>(v);
  }
  Result<> result() const { return r_; }

 private:
  const nlohmann::json& c_;
  const char* record_;
  Result<> r_;
};

}  // namespace

Result<ClientMsg> DecodeClientMsg(const nlohmann::json& v) {
  ClientMsg m;
  if (auto r = record::Decode(v, m); !r) return Fail(r.error());
  return m;
}

Result<MsgUserContent> DecodeUserContent(const nlohmann::json& content) {
  MsgUserContent out;
  ContentDecoder d(content, "MsgUserContent");
  if (auto r = d.Check(); !r) return Fail(r.error());
  d.String("version", out.Version);
  d.Int8("optType", out.OptType);
  d.String("nexusid", out.NexusID);
  if (auto r = d.result(); !r) return Fail(r.error());
  return out;
}

Result<MsgCloudContent> DecodeCloudContent(const nlohmann::json& content) {
  MsgCloudContent out;
  ContentDecoder d(content, "MsgCloudContent");
  if (auto r = d.Check(); !r) return Fail(r.error());
  d.String("version", out.Version);
  d.Int8("optType", out.OptType);
  d.String("appid", out.Appid);
  d.String("fileName", out.FileName);
  d.String("fileSign", out.FileSign);
  d.String("deviceid", out.DeviceID);
  if (auto r = d.result(); !r) return Fail(r.error());
  return out;
}

std::string EncodeAppMsg(const AppMsg& msg) { return record::Marshal(msg); }

Result<AppCallback> GetAppidCallBackInfo(const WhiteList& whitelist, const std::string& appid) {
  // Two lookups are chained, appid to path and path to entry, and a miss in either gives the same
  // error.
  const auto path = whitelist.PathOf(appid);
  const auto item = path ? whitelist.Find(*path) : std::nullopt;
  if (!item) return Fail("the appuuid not in the white list");
  auto cb = record::From<AppCallback>(item->MsgCallBack);
  if (!cb) return Fail(cb.error());
  // All three parts are needed to place the call, so an incomplete entry is refused here and does
  // not reach DistributeMsg.
  if (cb->name.empty() || cb->path.empty() || cb->method.empty()) {
    return Fail("parse callback info:[" + item->MsgCallBack + "] error");
  }
  return cb;
}

// A standard exception becomes a failed Result, so one application's callback cannot break off the
// batch being handled.
Result<> DistributeMsg(const bus::ConnPtr& conn, const AppCallback& cb, const std::string& bytes) {
  try {
    if (!conn) return Fail("no session bus connection");
    LOG_DEBUG("Distribute message to name:[{}], path:[{}], method:[{}]", cb.name, cb.path,
              cb.method);
    std::string interface, member = cb.method;
    // The method may carry its interface, split at the last dot: "a.b.App.OnMsg" gives interface
    // "a.b.App" and member "OnMsg". Without a dot the interface stays empty and the whole text is
    // the member.
    if (auto dot = cb.method.rfind('.'); dot != std::string::npos) {
      interface = cb.method.substr(0, dot);
      member = cb.method.substr(dot + 1);
    }
    auto r = conn->Call(cb.name, cb.path, interface, member, {bus::Value::Bytes(bytes)});
    if (!r) {
      LOG_ERROR("Failed launch the method:[{}], error:[{}]", cb.method, r.error().Text());
      return Fail(r.error());
    }
    return {};
  } catch (const std::exception& e) {
    std::printf("recover...: %s\n", e.what());
    return Fail(std::string("recover...: ") + e.what());
  }
}

// The match is exact, so a value such as "zh_CN.UTF-8" gets the English text, as does an unset
// language.
std::string NotifyBody(const std::string& language) {
  if (language == "zh_CN") return "您的NIMO ID密码已被修改，需要重新登录以确保帐号安全。";
  if (language == "zh_HK") return "您的NIMO ID密碼已被修改，需要重新登錄以確保帳號安全。";
  if (language == "zh_TW") return "您的NIMO ID密碼已被修改，需要重新登入以確保帳號安全。";
  return "Your NIMO ID password has been modified. Log in again to ensure account security.";
}

Result<> DoNotifyUserMsg(const bus::ConnPtr& conn) {
  try {
    if (!conn) return Fail("no session bus connection");
    // The order and integer types of the arguments form the D-Bus signature, hence the explicit
    // uint32 and int32. Replace ID 0 opens a new notification, and a timeout of -1 leaves the
    // display time to the notification server.
    auto r = conn->Call(
        kNotifyName, kNotifyPath, kNotifyInterface, "Notify",
        {bus::Value("NIMO ID"), bus::Value(std::uint32_t{0}), bus::Value("nimo-id"), bus::Value(""),
         bus::Value(NotifyBody(env::Get(env::kLanguage))), bus::Value(std::vector<std::string>{}),
         bus::Value(bus::VariantMap{}), bus::Value(std::int32_t{-1})});
    if (!r) {
      LOG_ERROR("Failed call dbus error:[{}]", r.error().Text());
      return Fail(r.error());
    }
    return {};
  } catch (const std::exception& e) {
    std::printf("recover...: %s\n", e.what());
    return Fail(std::string("recover...: ") + e.what());
  }
}

// What a batch needs of the session, read once when the pull starts, so the
// whole batch is handled for the account it was fetched for.
struct MessagePuller::Batch {
  std::string open_id, nexus_id, region, machine_id;
  bool signed_out = false;  // a password-change notice of this batch signed out already
};

Result<> MessagePuller::PullMsg() {
  // Held from reading the position through the HTTP call to the last store, so two pulls on this
  // object cannot fetch and handle the same messages twice.
  std::lock_guard pull(pull_mu_);
  auto token = deps_.sess->Token();
  if (!token) return Fail(token.error());
  Batch batch;
  {
    // The shared lock keeps exclusive holders out between the four copies, so they belong
    // together. It is released before the network call.
    std::shared_lock lock(session::SessionLock());
    batch.open_id = deps_.sess->OpenID;
    batch.nexus_id = deps_.sess->NexusID;
    batch.region = deps_.sess->Region;
    batch.machine_id = deps_.sess->MachineID;
  }
  auto seq = deps_.seq->SeqID(batch.open_id);
  if (!seq) return Fail(seq.error());

  auto data = client::HTTPCall("GET", client::TernCloudServerAPI() + "/msg/client",
                               net::StrMap{{"token", *token}, {"X-Machine-ID", batch.machine_id}},
                               net::AnyMap{{"seqid", *seq}});
  if (!data) {
    // This error is returned like the others, but without a log entry.
    if (!data.error().Is(errno_::ErrRecordNotExist))
      LOG_ERROR("client get message error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto doc = json::Parse(*data);
  if (doc && !doc->is_array() && !doc->is_null()) {
    doc = Fail(Error("json: cannot unmarshal " + std::string(json::KindName(*doc)) +
                     " into Go value of type []client.ClientMsg"));
  }
  if (!doc) {
    LOG_ERROR("client message unmarshal error:[{}]", doc.error().Text());
    return Fail(doc.error());
  }
  // JSON null passed the array check above and counts as an empty batch.
  if (doc->is_null()) return {};
  for (const auto& raw : *doc) {
    // Stopping at the first error protects the failed message: a later one would store a higher
    // msgid, and the next pull would then take the failed one as already handled.
    if (auto r = analyseMsg(raw, batch); !r) return r;
  }
  return {};
}

Result<> MessagePuller::analyseMsg(const nlohmann::json& raw, Batch& batch) {
  LOG_DEBUG("client get the message:[{}]", MaskBody(raw.dump()));
  // Passing over a message that can never be handled: its msgid becomes the
  // position, so it is not fetched again.
  auto pass_over = [&](std::int64_t id) -> Result<> {
    if (auto r = deps_.seq->SeqIDSave(batch.open_id, id); !r) {
      LOG_ERROR("msg seqid save error:{}", r.error().Text());
      return r;
    }
    return {};
  };

  auto msg = DecodeClientMsg(raw);
  if (!msg) {
    LOG_ERROR("client message unmarshal error:[{}]", msg.error().Text());
    // The msgid may still be readable when the rest of the record is not. Without it there is no
    // position to move to, so the error ends the batch.
    if (auto id = RawMsgid(raw)) return pass_over(*id);
    return Fail(msg.error());
  }
  // Parsed here but tested only after the user check, so another user's message with a bad msgid
  // is skipped and does not end the batch.
  const auto id = ParseMsgid(msg->Msgid);
  if (msg->ToUserID != batch.open_id) {
    // Another user's message is not this user's to move past: their own
    // messages before its msgid would be skipped.
    LOG_ERROR("get the invalid message, to_uid");
    return {};
  }
  if (!id) {
    LOG_ERROR("get the invalid message, msg_id");
    return Fail(errno_::ErrRecordNotExist);
  }
  // Read again for each message because the position moves during the batch. With 7 stored,
  // messages 5 and 7 are dropped and 8 goes on.
  auto stored = deps_.seq->SeqID(msg->ToUserID);
  if (!stored) return Fail(stored.error());
  if (*stored >= *id) return {};

  // A content type that matches neither branch has no effect, but its msgid is still stored at the
  // end.
  if (msg->ContentType == kContentUser) {
    auto content = DecodeUserContent(msg->ContentData);
    if (!content) {
      LOG_ERROR("convert user'msg content error:[{}]", content.error().Text());
      return pass_over(*id);
    }
    if (content->NexusID == batch.nexus_id && content->OptType == kOptPasswordChanged &&
        !batch.signed_out) {
      // The token is asked for again, so the posted message carries the one current at this
      // moment. Without a token nothing is posted and signed_out stays false, which lets a later
      // notice in the batch try again.
      if (auto token = deps_.sess->Token()) {
        LOG_DEBUG("send MsgSessionClear===");
        deps_.post(core::MsgSessionClear, *token);
        batch.signed_out = true;
        // An empty deps_.conn is treated like a failed connection. The sign-out has been posted by
        // then, so only the notice on the screen is lost.
        auto conn = deps_.conn ? deps_.conn() : Result<bus::ConnPtr>(Fail("no session bus"));
        Result<> shown = conn ? DoNotifyUserMsg(*conn) : Result<>(Fail(conn.error()));
        if (!shown) LOG_ERROR("core2.DoNotifyUserMsg fail err={}", shown.error().Text());
      }
    }
  } else if (msg->ContentType == kContentCloud) {
    if (batch.region != "CN") {
      LOG_ERROR("{}", kRegionRefused);
      return {};
    }
    auto content = DecodeCloudContent(msg->ContentData);
    if (!content) {
      LOG_ERROR("convert cloud msg content error:[{}]", content.error().Text());
      return pass_over(*id);
    }
    // A message that names this machine's own ID is not passed to the application, yet its msgid
    // is stored below like the others.
    if (content->DeviceID == batch.machine_id) {
      LOG_DEBUG("cloud msg ignore for the same machine");
    } else {
      // Posted before the callback lookup, so the sync time is reported even when the application
      // has no usable callback.
      deps_.post(core::MsgLastSyncTime, Now());
      auto cb = GetAppidCallBackInfo(*deps_.whitelist, content->Appid);
      if (!cb) {
        LOG_ERROR("get app call back info error:[{}]", cb.error().Text());
      } else {
        const std::string bytes =
            EncodeAppMsg(AppMsg{content->OptType, content->FileName, content->FileSign});
        auto conn = deps_.conn ? deps_.conn() : Result<bus::ConnPtr>(Fail("no session bus"));
        Result<> sent = conn ? DistributeMsg(*conn, *cb, bytes) : Result<>(Fail(conn.error()));
        // Delivery is tried once: after a failure the code goes on to store the msgid, and a later
        // pull will not offer this message to the application again.
        if (!sent) LOG_ERROR("core2.DistributeMsg error:[{}]", sent.error().Text());
      }
    }
  }
  // Stored after the work is done: if the process stops in between, the old position remains and
  // the message can be handled a second time instead of being lost.
  if (auto r = deps_.seq->SeqIDSave(msg->ToUserID, *id); !r) {
    LOG_ERROR("msg seqid save error:{}", r.error().Text());
    return r;
  }
  return {};
}

}  // namespace orrery::cloud
