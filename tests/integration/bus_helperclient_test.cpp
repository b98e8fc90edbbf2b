// The helper client against a stand-in helper object on a private system bus.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bus/connection.h"
#include "bus/hardware_codec.h"
#include "helperclient/helper_client.h"
#include "private_bus.h"
#include "test_util.h"

namespace orrery::helperclient {
namespace {

using bus::Message;
using bus::Reply;
using bus::Value;
using test::PrivateBus;

// Serves the helper's interface from a raw object handler.
class StandInHelper {
 public:
  // The object is registered before the name is requested, so a client that finds the name owned
  // also finds the path served. Failures throw because a fatal ASSERT cannot return from a
  // constructor.
  explicit StandInHelper(const std::string& address) {
    auto c = bus::Connection::OpenAddress(address);
    if (!c) throw std::runtime_error(c.error().Text());
    conn_ = *c;
    auto slot = conn_->AddObject(kHelperPath, [this](const Message& m) { return Handle(m); });
    if (!slot) throw std::runtime_error(slot.error().Text());
    slot_ = std::move(*slot);
    // Any reply other than 1 counts as failure, so no test goes on with a helper that lacks its
    // name.
    auto code = conn_->RequestName(kHelperName, 4);
    if (!code || *code != 1) throw std::runtime_error("cannot own the helper name");
  }

  // Reads an atomic, so the test thread can ask without taking mu_.
  int calls() const { return calls_; }
  // How long IsDeveloperMode takes to answer.
  void SetSlow(std::chrono::seconds d) { slow_ = d; }
  // Returns a copy made under the lock. The blob is stored even when the call that brought it was
  // refused.
  std::vector<std::uint8_t> last_blob() {
    std::lock_guard lock(mu_);
    return blob_;
  }

 private:
  // Counts before any check, so calls with a wrong interface or member count too; a total of 0
  // then means that nothing arrived.
  Reply Handle(const Message& m) {
    ++calls_;
    if (m.interface != kHelperInterface) return Reply::Err(bus::kErrUnknownMethod, "unknown");
    std::lock_guard lock(mu_);
    if (m.member == "GetHardware" && m.signature.empty()) {
      hardware::Hardware hw;
      hw.ID = "machine-1";
      // Deliberately differs from the test's USER value, to show which of the two the client
      // reports.
      hw.Username = "set-by-helper";
      hw.Memory = 8;
      hw.Dmi.ProductSerial = "serial";
      return Reply::Return({bus::ToValue(hw)});
    }
    if (m.member == "ConfirmPrivacy" && m.signature == "s") {
      confirmed_.insert(*m.args[0].AsString());
      return Reply::Return();
    }
    if (m.member == "HasConfirmPrivacy" && m.signature == "s") {
      const std::string& key = *m.args[0].AsString();
      if (key == "broken")
        return Reply::Err("com.orrery.sync.Helper.HasConfirmPrivacy", "privacy file unreadable");
      return Reply::Return({Value(confirmed_.contains(key))});
    }
    if (m.member == "EnableDeveloperMode" && m.signature == "ay") {
      const std::string& b = *m.args[0].AsBytes();
      // Stored before the empty check and converted byte by byte to unsigned, so 0xff comes back
      // as 255.
      blob_.assign(b.begin(), b.end());
      if (b.empty())
        return Reply::Err("com.orrery.sync.Helper.EnableDeveloperMode", "no permission");
      developer_ = true;
      return Reply::Return();
    }
    if (m.member == "IsDeveloperMode" && m.signature.empty()) {
      // Lets go of mu_ while sleeping so that other calls are not held up. It must be locked again
      // before returning, both to read developer_ and because the lock_guard unlocks it on the way
      // out.
      mu_.unlock();
      std::this_thread::sleep_for(slow_.load());
      mu_.lock();
      return Reply::Return({Value(developer_)});
    }
    return Reply::Err(bus::kErrUnknownMethod, "unknown method " + m.member);
  }

  bus::ConnPtr conn_;
  bus::Slot slot_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::set<std::string> confirmed_;
  std::vector<std::uint8_t> blob_;
  bool developer_ = false;
  // Atomic because the handler reads it while mu_ is released.
  std::atomic<std::chrono::seconds> slow_{std::chrono::seconds(0)};
};

TEST(HelperClientTest, FailsBeforeInitThenTalksToTheHelper) {
  auto system = PrivateBus::Start(PrivateBus::Kind::kSystem);
  test::ScopedEnv addr("DBUS_SYSTEM_BUS_ADDRESS", system->Address());
  test::ScopedEnv user("USER", "alice");
  StandInHelper helper(system->Address());
  // The client keeps its state for the whole process, so an earlier test's Init would spoil the
  // checks for the uninitialized state.
  ResetForTesting();

  // Before Init every call fails and nothing is sent.
  auto hw0 = GetHardware();
  ASSERT_FALSE(hw0);
  EXPECT_EQ(hw0.error().Text(), "uninitialized connection");
  EXPECT_EQ(ConfirmPrivacy("k").error().Text(), "uninitialized connection");
  EXPECT_EQ(HasConfirmPrivacy("k").error().Text(), "uninitialized connection");
  EXPECT_EQ(EnableDeveloperMode({1}).error().Text(), "uninitialized connection");
  EXPECT_EQ(IsDeveloperMode().error().Text(), "uninitialized connection");
  // Shows that the five failures above were decided locally, without a message to the helper.
  EXPECT_EQ(helper.calls(), 0);

  ASSERT_TRUE(Init());
  auto hw = GetHardware();
  ASSERT_TRUE(hw) << hw.error().Text();
  EXPECT_EQ(hw->ID, "machine-1");
  // The helper sent "set-by-helper"; the client replaced it with the caller's own USER.
  EXPECT_EQ(hw->Username, "alice");
  EXPECT_EQ(hw->Memory, 8);
  EXPECT_EQ(hw->Dmi.ProductSerial, "serial");

  auto has = HasConfirmPrivacy("key-1");
  ASSERT_TRUE(has) << has.error().Text();
  EXPECT_FALSE(*has);
  ASSERT_TRUE(ConfirmPrivacy("key-1"));
  has = HasConfirmPrivacy("key-1");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);

  // Helper errors arrive unchanged.
  has = HasConfirmPrivacy("broken");
  ASSERT_FALSE(has);
  EXPECT_EQ(has.error().BusName(), "com.orrery.sync.Helper.HasConfirmPrivacy");
  EXPECT_EQ(has.error().Text(), "privacy file unreadable");
  auto en = EnableDeveloperMode({});
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().BusName(), "com.orrery.sync.Helper.EnableDeveloperMode");
  EXPECT_EQ(en.error().Text(), "no permission");

  auto dev = IsDeveloperMode();
  ASSERT_TRUE(dev);
  EXPECT_FALSE(*dev);
  // A zero byte and 0xff would be lost or changed if the blob were handled as text.
  const std::vector<std::uint8_t> blob = {0, 1, 2, 0xff};
  ASSERT_TRUE(EnableDeveloperMode(blob));
  EXPECT_EQ(helper.last_blob(), blob);
  dev = IsDeveloperMode();
  ASSERT_TRUE(dev);
  EXPECT_TRUE(*dev);
  ResetForTesting();
}

// The helper may wait for polkit (a user typing a password) or for its
// hardware probes: a call outlives the bus's default 25-second reply limit.
TEST(HelperClientTest, CallsWaitForASlowHelperPastTheBusDefault) {
  auto system = PrivateBus::Start(PrivateBus::Kind::kSystem);
  test::ScopedEnv addr("DBUS_SYSTEM_BUS_ADDRESS", system->Address());
  StandInHelper helper(system->Address());
  // Two seconds past the 25-second default: a client that kept the default would get a timeout
  // error here. The test therefore takes at least 27 seconds.
  helper.SetSlow(std::chrono::seconds(27));
  ResetForTesting();
  ASSERT_TRUE(Init());
  auto dev = IsDeveloperMode();
  ASSERT_TRUE(dev) << dev.error().BusName() << ": " << dev.error().Text();
  EXPECT_FALSE(*dev);
  ResetForTesting();
}

TEST(HelperClientTest, HelperNotRunningGivesTheBusError) {
  auto system = PrivateBus::Start(PrivateBus::Kind::kSystem);
  test::ScopedEnv addr("DBUS_SYSTEM_BUS_ADDRESS", system->Address());
  ResetForTesting();
  // Init succeeds with no helper on the bus; its absence shows up at the first call.
  ASSERT_TRUE(Init());
  auto hw = GetHardware();
  ASSERT_FALSE(hw);
  EXPECT_EQ(hw.error().BusName(), "org.freedesktop.DBus.Error.ServiceUnknown") << hw.error().Text();
  ResetForTesting();
}

}  // namespace
}  // namespace orrery::helperclient
