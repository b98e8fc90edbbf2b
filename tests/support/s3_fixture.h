// The object store of the tests: a real S3-compatible server (s3rver from
// tools/s3) with a fresh data directory, behind the strict signature check
// (tools/s3check), which re-signs every request with the credentials the
// given devcloud issued and refuses any that differ. Start() also points
// devcloud's credential answers at the check, so a client that discovers
// its store through devcloud talks to the check.
//
// Both processes are stopped by the destructor, also when a test fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devcloud.h"
#include "test_util.h"

namespace orrery::test {

class S3Store {
 public:
  static constexpr const char* kBucket = "orrery-sync";
  static constexpr const char* kRegion = "us-east-1";

  // Throws when either process does not come up.
  static std::unique_ptr<S3Store> Start(devcloud::Server& devcloud);
  ~S3Store();
  S3Store(const S3Store&) = delete;
  S3Store& operator=(const S3Store&) = delete;

  // "127.0.0.1:PORT" of the check: an endpoint without scheme.
  std::string Endpoint() const;
  // "http://127.0.0.1:PORT" of s3rver itself (no check in between).
  std::string UpstreamURL() const;

  // The check's record of refused requests: {method, path, reason}.
  std::vector<nlohmann::json> Refusals() const;
  // Forgets the refusals and the scripted answers.
  void ClearCheck() const;
  // The next checked request matching {method, path_has, query_has} gets
  // {status, body, content_type, delay_ms} instead of being forwarded.
  void Script(const nlohmann::json& answer) const;

  // Names of the objects stored in the bucket below prefix, read from the
  // server's data directory (not through any client), sorted.
  std::vector<std::string> StoredNames(const std::string& prefix = "") const;

  // What the server recorded about an object ("content-type", ...); null
  // when it does not exist.
  nlohmann::json StoredMetadata(const std::string& name) const;

  // Stops the check: from now on the endpoint refuses connections.
  void StopCheck();

 private:
  S3Store() = default;
  std::string Control(const std::string& method, const std::string& path,
                      const std::string& body = "") const;

  TempDir data_;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> check_;
  int server_port_ = 0;
  int check_port_ = 0;
};

}  // namespace orrery::test
