#include "app/daemon_main.h"

#include <unistd.h>

#include <cstdio>

#include "account/orreryid.h"
#include "account/userdata_watch.h"
#include "app/flags.h"
#include "app/lock.h"
#include "base/log.h"
#include "client/cloud_call.h"
#include "cloud/daemon.h"
#include "helperclient/helper_client.h"
#include "net/http_call.h"
#include "runtime/idle.h"
#include "runtime/workers.h"
#include "session/session_data.h"
#include "sync/daemon.h"

namespace orrery::daemon {
namespace {

// Every ending after the logger exists goes through here: worker threads may
// still be logging, so the process ends without the normal exit clean-up,
// which would destroy the logger under them.
[[noreturn]] void ExitNow(int status) {
  (void)log::Flush();
  std::fflush(stdout);
  ::_exit(status);
}

// An early, orderly ending of start-up: status 0 with the lock released.
[[noreturn]] void GiveUp(InstanceLock& lock) {
  if (auto r = lock.Release(); !r) LOG_WARN("failed to lock lockName : {}", r.error().Text());
  ExitNow(0);
}

}  // namespace

void Main(int argc, char** argv) {
  // 1. Logging; this also loads the settings file and watches the signals.
  log::Init("daemon-", argc > 0 ? argv[0] : "orrery-orreryid-daemon");

  // 2. Command line.
  auto parsed = ParseFlags(argc, argv);
  if (!parsed.flags) {
    std::fputs(parsed.message.c_str(), stderr);
    std::fflush(stderr);
    ExitNow(parsed.exit_status);
  }

  // 3. Single-instance lock.
  InstanceLock lock(LockName());
  if (auto r = lock.Lock(); !r) {
    if (r.error().Text() == kAlreadyRunning) LOG_FATAL("quit with another process running");
    LOG_FATAL("failed to start: {}", r.error().Text());
  }
  // 4. Early endings (steps 5-13) release the lock, then end like every
  // other ending.

  // Every request of the account-server call layer ends within the same
  // limit as the cloud-server layer's (net/cloud_call.h).
  net::SetOverallTimeout(client::kCallTimeout);

  // 5. The helper client: endpoints and the system bus.
  if (auto r = helperclient::Init(); !r) {
    LOG_ERROR("failed to init helper:{}", r.error().Text());
    GiveUp(lock);
  }
  // 6. The hardware record.
  auto hw = helperclient::GetHardware();
  if (!hw) {
    LOG_ERROR("failed to get hardware info:{}", hw.error().Text());
    GiveUp(lock);
  }

  // 7. The process-wide session record.
  auto& sess = session::SessionGlobal();
  {
    std::unique_lock guard(session::SessionLock());
    sess.HardwareID = hw->ID;
  }

  // 8. The cloud service (loads the stored session).
  auto [cloud_owner, export_cloud] = cloud::NewTernCloudDaemon(*hw, sess);
  if (!cloud_owner) {
    LOG_ERROR("failed to new terncloud daemon:{}", "creation failed");
    GiveUp(lock);
  }
  // Held here for the life of the process; the other services reach it
  // through the hooks below.
  cloud::Daemon* const cloud = cloud_owner.get();

  // 9. The account service.
  auto account = account::OrreryID::NewClient(*hw);
  if (!account) {
    LOG_ERROR("failed to new orreryid:{}", account.error().Text());
    GiveUp(lock);
  }

  // 10.
  LOG_DEBUG("session loaded: {}", sess.Snapshot().ForLog());

  // 11. The settings-sync service (its creation failure ends the process).
  auto [sync_owner, export_sync] = sync::NewSyncDaemon(*hw);
  if (!sync_owner) {
    LOG_ERROR("failed to new daemon:{}", "creation failed");
    GiveUp(lock);
  }
  sync::Daemon* const syncd = sync_owner.get();

  // 12. Idle exit: offered only while no account is signed in.
  auto exit_channel = runtime::GracefulExit([cloud] {
    if (cloud->GetUserInfo().UserID > 0) return false;
    LOG_INFO("no account signed in, the daemon may end");
    return true;
  });
  runtime::Go("exit waiter panic:", [exit_channel] {
    runtime::NameThread("exit-waiter");
    if (exit_channel->Receive()) {
      LOG_INFO("退出前...");
      ExitNow(0);
    }
  });

  // 13. Republish the login state whenever the cloud service's UserData changes.
  if (auto r = account::Monitor([syncd] { (void)syncd->NotifyLoginChange(); }, *account); !r) {
    LOG_ERROR("session.Monitor fail err={}", r.error().Text());
    GiveUp(lock);
  }

  // 14. Export the cloud service.
  if (auto r = export_cloud(); !r) {
    LOG_ERROR("terncloudSetupDbusfunc fail err={}", r.error().Text());
    ExitNow(1);
  }
  // 15. Export the sync service (the manager first).
  if (auto r = export_sync(); !r) {
    LOG_ERROR("syncSetupDbusfunc fail err={}", r.error().Text());
    ExitNow(1);
  }
  // 16. Export the account service.
  if (auto r = (*account)->Export(); !r) {
    LOG_ERROR("orreryIDSetupDbusfunc fail err={}", r.error().Text());
    ExitNow(1);
  }

  // 17.
  cloud->MonitorLogin();
  LOG_INFO("terncloud 登陆信号初始化完毕....");
  // 18.
  (void)syncd->Monitor();
  (void)(*account)->Monitor();
  LOG_INFO("sync 登陆信号初始化完毕....");
  LOG_INFO("所有dbus 导出完毕....");

  // 19. The cloud task loop.
  cloud->TaskDealing();

  // 20. Token generator (and the renewal FlushUseInfo runs), and the
  // quick-sync queue LocalBindCheck asks: a full queue drops the request.
  (*account)->SetTokenGenerator([cloud] { return cloud->GetAccessToken(); });
  (*account)->SetRenewal([cloud] { return cloud->AutoRenewalSess(); });
  (*account)->SetQuickSync(sync::QuickSyncOn(sync::GlobalTriggers()));

  // 21. Publish the login state of the loaded session.
  (*account)->NotifyLoginChange();
  if (auto r = syncd->NotifyLoginChange(); !r)
    LOG_ERROR("NotifyLoginChange fail err={}", r.error().Text());

  // 22. A stored profile whose token is gone is signed out.
  cloud->TernCloudTokenErrLogout();

  // 23. The settings-sync timer loop takes this thread for the life of the
  // process. A period of 0 or less is the default period.
  syncd->StartTimer(parsed.flags->interval);
  for (;;) ::pause();
}

}  // namespace orrery::daemon
