// The server's messages for the signed-in user: fetched from the cloud
// server's queue (GET /msg/client after the stored read position), handled
// oldest first, and the position saved after each one.
//   - An account notice (content_type 1) that reports a password change of
//     the signed-in account signs the session out (MsgSessionClear) and
//     tells the user through the desktop's notification service.
//   - A cloud file notice (content_type 2) from another machine is handed to
//     the application it names: the callback method its whitelist entry
//     registers is called with one ay argument, the AppMsg JSON text. Only
//     while the session's region is "CN"; otherwise the notice is passed over
//     without moving the position.
//
// One pull runs at a time (the pull ticker, the pull after a login and the
// PullMessage bus method share it), so no message is handled twice by
// overlapping pulls. A message that can never be handled (its content does
// not decode, or it names another recipient) is logged and passed over when
// its msgid reads, so it cannot hold back the messages after it; one whose
// msgid does not read ends the batch with ErrRecordNotExist.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/record.h"
#include "bus/connection.h"
#include "cloud/seqid_store.h"
#include "cloud/whitelist.h"
#include "core/task_channel.h"
#include "session/session_data.h"

namespace orrery::cloud {

inline constexpr std::int8_t kContentUser = 1;
inline constexpr std::int8_t kContentCloud = 2;
inline constexpr std::int8_t kOptPasswordChanged = 1;

// The desktop's notification service.
inline constexpr const char* kNotifyName = "com.orrery.lux.osd";
inline constexpr const char* kNotifyPath = "/com/orrery/lux/Notification";
inline constexpr const char* kNotifyInterface = "com.orrery.lux.Notification";

// One message as the server delivers it.
struct ClientMsg {
  std::string Version;
  std::string Msgid;  // decimal sequence number as text
  std::int64_t MsgType = 0;
  std::string ToUserID;
  std::string FromUserID;
  std::int8_t ContentType = 0;
  nlohmann::json ContentData;

  static constexpr std::string_view kTypeName = "client.ClientMsg";
  static constexpr auto Fields() {
    using record::Member;
    using R = ClientMsg;
    return std::tuple{Member("version", &R::Version),     Member("msgid", &R::Msgid),
                      Member("msg_type", &R::MsgType),    Member("to_uid", &R::ToUserID),
                      Member("from_uid", &R::FromUserID), Member("content_type", &R::ContentType),
                      Member("content", &R::ContentData)};
  }
};

// Account notice (content_type 1).
struct MsgUserContent {
  std::string Version;
  std::int8_t OptType = 0;
  std::string NexusID;
};

// Cloud file notice (content_type 2).
struct MsgCloudContent {
  std::string Version;
  std::int8_t OptType = 0;
  std::string Appid;
  std::string FileName;
  std::string FileSign;
  std::string DeviceID;
};

// What an application receives.
struct AppMsg {
  std::int8_t MsgType = 0;
  std::string FileName;  // left out when empty
  std::string FileSign;  // left out when empty

  static constexpr std::string_view kTypeName = "AppMsg";
  static constexpr auto Fields() {
    using record::Member;
    return std::tuple{Member("msgType", &AppMsg::MsgType),
                      Member("fileName", &AppMsg::FileName).OmitEmpty(),
                      Member("fileSign", &AppMsg::FileSign).OmitEmpty()};
  }
};

Result<ClientMsg> DecodeClientMsg(const nlohmann::json& value);
// The content decoders match member names without regard to case, take a
// number for an integer field without its fraction and fail on a value of
// the wrong kind; unknown members are ignored.
Result<MsgUserContent> DecodeUserContent(const nlohmann::json& content);
Result<MsgCloudContent> DecodeCloudContent(const nlohmann::json& content);
std::string EncodeAppMsg(const AppMsg& msg);

// A registered callback: bus name, object path and method (with the
// interface before its last dot, when it has one), as the msg_callback
// member of a whitelist entry holds it.
struct AppCallback {
  std::string name, path, method;

  static constexpr std::string_view kTypeName = "msg_callback";
  static constexpr auto Fields() {
    using record::Member;
    return std::tuple{Member("dbus_name", &AppCallback::name),
                      Member("dbus_path", &AppCallback::path),
                      Member("dbus_method", &AppCallback::method)};
  }
};
// The callback of the application whose whitelist id is appid.
Result<AppCallback> GetAppidCallBackInfo(const WhiteList& whitelist, const std::string& appid);

// Calls the callback with the one ay argument and waits for the reply.
Result<> DistributeMsg(const bus::ConnPtr& conn, const AppCallback& cb, const std::string& bytes);

// The password-change notice through the notification service, in the
// language of the LANGUAGE setting (compared as a whole value).
Result<> DoNotifyUserMsg(const bus::ConnPtr& conn);
// The notice's body for a LANGUAGE value.
std::string NotifyBody(const std::string& language);

class MessagePuller {
 public:
  struct Deps {
    session::SessionData* sess = nullptr;
    const WhiteList* whitelist = nullptr;
    SeqIDStore* seq = nullptr;
    // The session bus connection for application calls and notifications.
    std::function<Result<bus::ConnPtr>()> conn;
    // Posts on the task channel.
    std::function<void(int, core::MsgData)> post;
  };

  explicit MessagePuller(Deps deps) : deps_(std::move(deps)) {}

  // One pull. ErrRecordNotExist when the server had nothing or a message
  // could not be read; callers treat it like success.
  Result<> PullMsg();

 private:
  struct Batch;
  Result<> analyseMsg(const nlohmann::json& raw, Batch& batch);

  Deps deps_;
  std::mutex pull_mu_;  // one pull at a time
};

}  // namespace orrery::cloud
