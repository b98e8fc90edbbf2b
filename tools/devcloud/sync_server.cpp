// The sync server (ORRERY_SYNC_SERVER_API): version labels for the
// versioned store and temporary credentials for the S3-compatible store.
#include "impl.h"

namespace devcloud {

// 14 characters: ten digits of Unix seconds and a four-digit sequence
// number, strictly increasing across calls even within one second (or
// when the clock steps back).
Reply Server::Impl::TimeVersion(const Request& r) {
  if (!AccountByToken(r)) return Json(R"({"msg":"not login or login expired"})", 401);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  if (now > version_seconds) {
    version_seconds = now;
    version_sequence = 0;
  } else if (++version_sequence > 9999) {
    ++version_seconds;
    version_sequence = 0;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%010lld%04d", static_cast<long long>(version_seconds),
                version_sequence);
  return Json(nlohmann::json{{"timeVersion", buf}}.dump());
}

// Whether the machine is online: it is while a session opened on it is
// valid (the login's X-Machine-ID). Scripts make it fail.
Reply Server::Impl::MachineOnline(const Request& r) {
  auto acc = AccountByToken(r);
  if (!acc) return Json(R"({"msg":"not login or login expired"})", 401);
  const std::string machine = r.path.substr(r.path.rfind('/') + 1);
  return Json(nlohmann::json{{"machine_id", machine}, {"online", online_machines.contains(machine)}}
                  .dump());
}

// Credentials for the account's prefix in the configured S3 store.
Reply Server::Impl::MinioAuth(const Request& r) {
  auto acc = AccountByToken(r);
  if (!acc) return Json(R"({"msg":"not login or login expired"})", 401);
  if (r.Header("X-Machine-ID").empty()) return Json(R"({"msg":"no machine id"})", 400);
  S3Credential c;
  c.access_key_id =
      IssueSecret(options.s3_static_key.empty() ? "DC" + RandomHex(9) : options.s3_static_key);
  c.secret_access_key =
      IssueSecret(options.s3_static_key.empty() ? RandomHex(20) : options.s3_static_key);
  c.session_token = IssueSecret(RandomHex(32));
  c.bucket = options.s3_bucket;
  c.prefix = Server::PathPrefix(*acc);
  c.username = acc->username;
  c.expiration = Clock::now() + options.s3_credentials_ttl;
  s3_credentials.push_back(c);
  return Json(nlohmann::json{{"access_key_id", c.access_key_id},
                             {"secret_access_key", c.secret_access_key},
                             {"session_token", c.session_token},
                             {"bucket", c.bucket},
                             {"minio_url", options.s3_endpoint},
                             {"region", options.s3_region},
                             {"expiration", Rfc3339(c.expiration)}}
                  .dump());
}

void Server::Impl::InstallSyncServer() {
  On(kSync, "GET", "/timeVersion", &Impl::TimeVersion);
  On(kSync, "GET", "/machines/*", &Impl::MachineOnline);
  On(kSync, "GET", "/minio/auth", &Impl::MinioAuth);
}

}  // namespace devcloud
