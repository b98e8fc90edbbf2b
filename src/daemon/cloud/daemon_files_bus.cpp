// The bus methods of the server's messages and of the application files.
// Upload and Download apply the region rule first and answer its refusal
// with the method's own error (7517 inside); the four file methods then
// identify the caller by its executable (whitelist) and require its switch;
// every other failure is answered as a coded error.
#include <ctime>
#include <shared_mutex>

#include "base/gojson.h"
#include "base/log.h"
#include "bus/errors.h"
#include "bus/identity.h"
#include "cloud/daemon.h"
#include "core/task_channel.h"
#include "net/errno.h"

namespace orrery::cloud {
namespace {

// Serves the server's messages and the per-application files, with storage work left to files_.
// CheckCaller turns a bus sender into a whitelist item, and the four file methods pass its BinPath
// on as the application they act for. PullMessage, Upload and Delete post the current time in
// whole seconds to the task channel once they succeed, so the last sync time follows finished
// work; Download and Metadata post nothing.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// Any region but CN is refused, an empty one included. The value is copied so the session lock is
// gone before the comparison and the log call.
Result<> Daemon::RegionRule() {
  std::string region;
  {
    std::shared_lock lock(session::SessionLock());
    region = sess_.Region;
  }
  if (region == "CN") return {};
  LOG_ERROR("地区不是国内，不允许次操作");
  return Fail(errno_::ErrRegionNotCN);
}

Result<WhiteItem> Daemon::CheckCaller(const bus::Sender& sender, const char* what_failed) {
  // The lambda holds its own copy of conn_. It is handed over by address, so it has to outlive the
  // CheckDbusSender call.
  const SenderLookup lookup = [conn = conn_](const std::string& name) {
    return bus::GetDbusSender(name, conn);
  };
  auto item = whitelist_.CheckDbusSender(sender.name, &lookup, &access_);
  if (!item) {
    LOG_ERROR("{}[{}]", what_failed, item.error().Text());
    return Fail(item.error());
  }
  // Switches are keyed by executable path, for example /usr/bin/notes, the same name that
  // SwitcherSet takes for an application.
  if (!switcher_.IsEnabled(item->BinPath)) return Fail(errno_::ErrSwitchOff);
  return item;
}

bus::MethodResult<std::int64_t> Daemon::PullMessage() {
  LOG_DEBUG("dbus call the interface PullMessage");
  // Checked before the region, so a caller without a session gets the token error and not a region
  // refusal.
  if (auto token = sess_.Token(); !token) return tl::unexpected(proxy_.NewError(token.error()));
  if (auto r = RegionRule(); !r) return tl::unexpected(proxy_.NewError(r.error()));
  // ErrRecordNotExist counts as success: with nothing to pull, the sync time still moves forward.
  if (auto r = PullMsg(); !r && !r.error().Is(errno_::ErrRecordNotExist)) {
    return tl::unexpected(proxy_.NewError(r.error()));
  }
  // Read once, so the posted time and the answer agree.
  const std::int64_t now = Now();
  core::Post(core::MsgLastSyncTime, now);
  return now;
}

bus::MethodResult<std::vector<std::uint8_t>> Daemon::Upload(bus::Sender sender, std::string path) {
  if (auto r = RegionRule(); !r) return tl::unexpected(proxy_.NewError(r.error()));
  auto caller = CheckCaller(sender, "upload check sender called error:");
  if (!caller) return tl::unexpected(bus::GenErrorByErr(caller.error()));
  // Space is checked before the transfer starts, so an upload that cannot fit costs no traffic.
  if (auto r = files_->CheckSpace(path); !r) return tl::unexpected(bus::GenErrorByErr(r.error()));
  if (auto r = files_->DoUpload(caller->BinPath, path); !r) {
    LOG_ERROR("upload called error:[{}]", r.error().Text());
    return tl::unexpected(bus::GenErrorByErr(r.error()));
  }
  // Recorded after the upload has succeeded, so a failed transfer leaves no new metadata. If this
  // step fails the caller gets an error although the file was sent, and no sync time is posted.
  auto meta = files_->NoteMetaData(caller->BinPath, path);
  if (!meta) return tl::unexpected(bus::GenErrorByErr(meta.error()));
  core::Post(core::MsgLastSyncTime, Now());
  return respData(gojson::Marshal(*meta));
}

bus::MethodResult<std::string> Daemon::Download(bus::Sender sender, std::string key,
                                                std::string target) {
  if (auto r = RegionRule(); !r) return tl::unexpected(proxy_.NewError(r.error()));
  auto caller = CheckCaller(sender, "download check sender called error:");
  if (!caller) return tl::unexpected(bus::GenErrorByErr(caller.error()));
  // The data first lands under a path of its own; CheckMetadata then takes that path together with
  // the target the caller asked for.
  auto tmp = files_->DoDownload(caller->BinPath, key);
  if (!tmp) {
    LOG_ERROR("download called error:[{}]", tmp.error().Text());
    return tl::unexpected(bus::GenErrorByErr(tmp.error()));
  }
  return files_->CheckMetadata(*tmp, target);
}

bus::MethodResult<std::string> Daemon::Delete(bus::Sender sender, std::string key) {
  // The region rule is not applied here or in Metadata, so a session outside CN can still delete
  // entries and read their metadata.
  auto caller = CheckCaller(sender, "delete check sender called error:");
  if (!caller) return tl::unexpected(bus::GenErrorByErr(caller.error()));
  auto answer = files_->DeleteMeta(caller->BinPath, key);
  if (!answer) return tl::unexpected(bus::GenErrorByErr(answer.error()));
  core::Post(core::MsgLastSyncTime, Now());
  return *answer;
}

bus::MethodResult<std::vector<std::uint8_t>> Daemon::Metadata(bus::Sender sender, std::string key) {
  auto caller = CheckCaller(sender, "metadata check sender called error:");
  if (!caller) return tl::unexpected(bus::GenErrorByErr(caller.error()));
  auto meta = files_->GetMetaData(caller->BinPath, key);
  if (!meta) return tl::unexpected(bus::GenErrorByErr(meta.error()));
  return respData(EncodeMetaData(*meta));
}

bus::WrapError Daemon::Empty() {
  if (auto r = files_->Empty(); !r) {
    LOG_ERROR("upload called error:[{}]", r.error().Text());
    return bus::GenErrorByErr(r.error());
  }
  // The storage is already emptied, so a lost signal is logged and the call still succeeds.
  if (auto r = proxy_.SignalEmit("CloudStorageEmpty", {bus::Value(std::int64_t{1})}); !r) {
    LOG_ERROR("emit CloudStorageEmpty error:[{}]", r.error().Text());
  }
  return {};
}

}  // namespace orrery::cloud
