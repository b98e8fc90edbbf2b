#include "keyring/keyring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "bus/connection.h"
#include "keyring_fixture.h"

namespace orrery::keyring {
namespace {

using std::chrono::steady_clock;

constexpr const char* kService = "orreryid-test-service";
constexpr const char* kUser = "orreryid-test-user";

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override { keyring_ = test::Keyring::Start(); }
  std::unique_ptr<test::Keyring> keyring_;
};

TEST_F(KeyringTest, StoresFindsReplacesAndDeletes) {
  EXPECT_EQ(Get(kService, kUser).error().Text(), kNotFound);
  EXPECT_EQ(Delete(kService, kUser).error().Text(), kNotFound);

  // JSON text with non-ASCII content comes back byte for byte.
  const std::string first = R"({"nickname":"星图 user","token":"a<b>&c"})";
  ASSERT_TRUE(Set(kService, kUser, first).has_value());
  EXPECT_EQ(Get(kService, kUser).value(), first);

  auto items = keyring_->SearchItems({{"service", kService}, {"username", kUser}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].rfind(test::Keyring::kLoginCollection, 0), 0u) << items[0];
  EXPECT_EQ(keyring_->ItemLabel(items[0]),
            "Password for 'orreryid-test-user' on 'orreryid-test-service'");
  auto attrs = keyring_->ItemAttributes(items[0]);
  EXPECT_EQ(attrs["service"], kService);
  EXPECT_EQ(attrs["username"], kUser);

  // Writing again replaces the item instead of adding a second one.
  ASSERT_TRUE(Set(kService, kUser, "second").has_value());
  EXPECT_EQ(keyring_->SearchItems({{"service", kService}, {"username", kUser}}).size(), 1u);
  EXPECT_EQ(Get(kService, kUser).value(), "second");

  // Another user name under the same service is another item.
  ASSERT_TRUE(Set(kService, "someone-else", "other").has_value());
  EXPECT_EQ(Get(kService, "someone-else").value(), "other");
  EXPECT_EQ(Get(kService, kUser).value(), "second");

  ASSERT_TRUE(Delete(kService, kUser).has_value());
  EXPECT_EQ(Get(kService, kUser).error().Text(), kNotFound);
  EXPECT_EQ(Get(kService, "someone-else").value(), "other");
}

// Calls share one kept connection: no call after the first opens another
// (unique names on a bus are numbered in connection order, so two probes
// around the calls are consecutive). A keyring replaced by a new one on
// another bus is followed by the next call.
TEST_F(KeyringTest, CallsKeepOneConnectionAndFollowANewKeyring) {
  ASSERT_TRUE(Set(kService, kUser, "one").has_value());
  auto probe = [&] {
    auto c = bus::Connection::OpenAddress(keyring_->BusAddress());
    EXPECT_TRUE(c) << c.error().Text();
    const std::string name = (*c)->UniqueName();
    (*c)->Close();
    return std::stoi(name.substr(name.find('.') + 1));
  };
  const int before = probe();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Get(kService, kUser).value(), "one");
    EXPECT_TRUE(Set(kService, kUser, "one").has_value());
  }
  EXPECT_EQ(probe(), before + 1) << "a keyring call opened a connection of its own";

  keyring_.reset();
  keyring_ = test::Keyring::Start();
  EXPECT_EQ(Get(kService, kUser).error().Text(), kNotFound);
  ASSERT_TRUE(Set(kService, kUser, "two").has_value());
  EXPECT_EQ(Get(kService, kUser).value(), "two");
}

TEST_F(KeyringTest, FindsAndReplacesItemWrittenByAnotherClient) {
  keyring_->StoreWithSecretTool(kService, kUser, R"({"uid":"42"})");
  EXPECT_EQ(Get(kService, kUser).value(), R"({"uid":"42"})");

  ASSERT_TRUE(Set(kService, kUser, "ours").has_value());
  EXPECT_EQ(keyring_->SearchItems({{"service", kService}, {"username", kUser}}).size(), 1u);
  EXPECT_EQ(Get(kService, kUser).value(), "ours");

  ASSERT_TRUE(Delete(kService, kUser).has_value());
  EXPECT_TRUE(keyring_->SearchItems({{"service", kService}, {"username", kUser}}).empty());
}

TEST_F(KeyringTest, WithoutLoginCollectionItemsGoToTheDefaultCollection) {
  const std::string other = keyring_->ReplaceLoginWithDefaultCollection();
  ASSERT_TRUE(Set(kService, kUser, "in default").has_value());
  EXPECT_EQ(Get(kService, kUser).value(), "in default");
  auto items = keyring_->SearchItems({{"service", kService}, {"username", kUser}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].rfind(other + "/", 0), 0u) << items[0];
  ASSERT_TRUE(Delete(kService, kUser).has_value());
  EXPECT_EQ(Get(kService, kUser).error().Text(), kNotFound);
}

TEST_F(KeyringTest, LockedCollectionIsNotMistakenForMissingItem) {
  ASSERT_TRUE(Set(kService, kUser, "kept").has_value());
  keyring_->Lock();
  auto locked = Get(kService, kUser);
  ASSERT_FALSE(locked.has_value());
  EXPECT_NE(locked.error().Text(), kNotFound);
  EXPECT_FALSE(Set(kService, kUser, "lost").has_value());

  keyring_->Unlock();
  EXPECT_EQ(Get(kService, kUser).value(), "kept");
}

TEST_F(KeyringTest, KeyringNotRunningFailsEveryOperation) {
  ASSERT_TRUE(Set(kService, kUser, "x").has_value());
  keyring_->Kill();
  for (auto r : {Get(kService, kUser).error(), Set(kService, kUser, "y").error(),
                 Delete(kService, kUser).error()}) {
    EXPECT_NE(r.Text(), kNotFound);
    EXPECT_NE(r.Text(), kGetTimeout);
    EXPECT_NE(r.Text(), kSetTimeout);
    EXPECT_NE(r.Text(), kDeleteTimeout);
  }
}

TEST_F(KeyringTest, KeyringThatDoesNotAnswerTimesOutAfterOneSecond) {
  ASSERT_TRUE(Set(kService, kUser, "before").has_value());
  keyring_->Stop();

  struct Case {
    const char* name;
    std::function<Error()> call;
    const char* text;
  };
  const Case cases[] = {
      {"Get", [] { return Get(kService, kUser).error(); }, kGetTimeout},
      {"Set", [] { return Set(kService, kUser, "late").error(); }, kSetTimeout},
      {"Delete", [] { return Delete(kService, kUser).error(); }, kDeleteTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = steady_clock::now();
    EXPECT_EQ(c.call().Text(), c.text);
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));
  }

  // Once the keyring answers again, the calls that were given up on finish
  // in the background; their results reach nobody, and new calls work.
  keyring_->Continue();
  // The given-up calls (the Delete among them) now finish in the background
  // in any order; let them land before writing again.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto after = Set(kService, kUser, "after");
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(Get(kService, kUser).value(), "after");
}

}  // namespace
}  // namespace orrery::keyring
