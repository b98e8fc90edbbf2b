/*
 * Checks the order of sources and the line rules for /etc/environment, using a temporary root in
 * place of the real system files. Each test gets a fresh fixture, so a file written by one is not
 * seen by the next.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace orrery::env {
namespace {

class EnvTest : public ::testing::Test {
 protected:
  test::TempDir root_;
  // Must be declared after root_, since members are initialised in order and this one uses its
  // path.
  test::ScopedEnv test_root_{"ORRERY_TEST_ROOT", root_.path()};
  void EtcEnvironment(const std::string& text) { root_.Write("etc/environment", text); }
};

TEST_F(EnvTest, FileBeatsEnvironmentBeatsDefault) {
  test::ScopedEnv sync(kSyncServerApi, "https://from-env.test/api/v1");
  // Takes LANGUAGE out of the environment, as a value from the machine running the test would hide
  // the default.
  test::ScopedEnv lang(kLanguage, std::nullopt);
  EXPECT_EQ(GetEnvConfig(kSyncServerApi, "def"), "https://from-env.test/api/v1");  // no file
  EtcEnvironment("ORRERY_SYNC_SERVER_API=https://from-file.test/api/v1\n");
  EXPECT_EQ(GetEnvConfig(kSyncServerApi, "def"), "https://from-file.test/api/v1");
  EXPECT_EQ(GetEnvConfig(kLanguage, "en_US"), "en_US");
  InitEnv();
  EXPECT_EQ(Get(kSyncServerApi), "https://from-file.test/api/v1");
  EXPECT_EQ(Get(kLanguage), "en_US");
}

TEST_F(EnvTest, LineRules) {
  struct Case {
    const char* file;
    const char* name;
    const char* want;
  } cases[] = {
      {"  LANGUAGE  =  zh_CN  \n", "LANGUAGE", "zh_CN"},
      {"LANGUAGE=a=b\n", "LANGUAGE", ""},                          // three parts: skipped
      {"LANGUAGE=a=b\nLANGUAGE=de_DE\n", "LANGUAGE", "de_DE"},     // next matching line
      {"LANGUAGE=\"fr_FR\"\n", "LANGUAGE", "\"fr_FR\""},           // quotes kept
      {"LANGUAGE=first\nLANGUAGE=second\n", "LANGUAGE", "first"},  // first match wins
      {"# LANGUAGE=x\nPATH=/bin\n", "LANGUAGE", ""},
      {"LANGUAGE_OLD=y\nLANGUAGE=z\n", "LANGUAGE", "z"},  // another variable
      {"LANGUAGE\n", "LANGUAGE", ""},
  };
  // Calls readEtcEnvConf directly, so the environment cannot supply a value where the file should
  // give none.
  for (const auto& c : cases) {
    EtcEnvironment(c.file);
    EXPECT_EQ(readEtcEnvConf(c.name), c.want) << c.file;
  }
}

// A skipped line counts as no value, so the next source is asked rather than the default.
TEST_F(EnvTest, ThreePartLineFallsBackToEnvironment) {
  test::ScopedEnv lang(kLanguage, "ja_JP");
  EtcEnvironment("LANGUAGE=x=y\n");
  EXPECT_EQ(GetEnvConfig(kLanguage, "en_US"), "ja_JP");
}

}  // namespace
}  // namespace orrery::env
