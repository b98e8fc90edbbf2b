// A server answer nested far past any real document, through the whole path
// of the call that once ended the daemon with it: the answer is masked for a
// debug line, then decoded. The call fails; the process goes on, at either
// log level.
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/log.h"
#include "cloud/daemon.h"
#include "devcloud.h"
#include "test_util.h"

namespace orrery {
namespace {

TEST(OutsideAnswers, DeeplyNestedAnswerFailsOnlyTheCall) {
  devcloud::Server server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  test::TempDir root;
  test::ScopedEnv root_env("ORRERY_TEST_ROOT", root.path());
  root.Write("etc/environment", "ORRERYID_OAUTH_URI=" + server.AccountURL() + "\n");
  env::InitEnv();

  for (auto level : {log::Level::kInfo, log::Level::kDebug}) {
    SCOPED_TRACE(static_cast<int>(level));
    log::Options o;
    o.directory = root.path() + "/log";
    o.file_name = "outside_6.0.log";
    o.level = level;
    o.to_stdout = false;
    log::Configure(o);
    devcloud::Answer deep;
    deep.body = std::string(60 * 1024, '[') + std::string(60 * 1024, ']');
    server.Script("GET", "/account/api/daemon/registerloginkey", deep);
    auto key = cloud::GetNexusLoginToken("alice", "sid-1");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text(), "exceeded max depth");
  }
  auto logged = test::ReadFile(root.path() + "/log/outside_6.0.log");
  EXPECT_NE(logged.find("registerloginkey body:"), std::string::npos);
}

}  // namespace
}  // namespace orrery
