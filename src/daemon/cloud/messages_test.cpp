// The server's messages: decoding, the read-position file, and whole pulls
// against devcloud's queue, with python3-dbusmock playing a whitelisted
// application (its ay callback) and the desktop's notification service on
// a private session bus.
#include "cloud/messages.h"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "cloud/cloud_test_util.h"
#include "devcloud.h"
#include "net/errno.h"
#include "private_bus.h"
#include "test_util.h"

namespace orrery::cloud {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The control interface python3-dbusmock adds to each mocked object. AddMethod and GetMethodCalls
// go here, at the same bus name and path as the mocked methods.
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kAppName = "org.example.Notes";
constexpr const char* kAppPath = "/org/example/Notes";

TEST(MessageDecoding, ContentRules) {
  // Member names without regard to case, fractions dropped, unknown members
  // ignored.
  auto user = DecodeUserContent(
      nlohmann::json::parse(R"({"VERSION":"1","opttype":1.9,"NexusID":"nx","extra":[1]})"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->OptType, 1);
  EXPECT_EQ(user->NexusID, "nx");
  auto cloud = DecodeCloudContent(nlohmann::json::parse(
      R"({"optType":-2.5,"appid":"a","FILENAME":"/f","fileSign":"s","DeviceId":"d"})"));
  ASSERT_TRUE(cloud);
  // Fractions are cut toward zero: -2.5 reads as -2, where rounding down would give -3.
  EXPECT_EQ(cloud->OptType, -2);
  EXPECT_EQ(cloud->FileName, "/f");
  EXPECT_EQ(cloud->DeviceID, "d");
  // A JSON null decodes without error, unlike the text and the array below, which fail.
  EXPECT_TRUE(DecodeCloudContent(nullptr));

  // Values of the wrong kind fail; so does an optType beyond int8 (257
  // must not read as 1, a password change).
  for (const char* bad : {R"({"nexusid":5})", R"({"optType":"1"})", R"({"optType":257})",
                          R"({"optType":1e300})", R"("text")", R"([1])"}) {
    // 1e300 fits no integer type, so the range has to be checked on the floating-point value;
    // converting first would be undefined behaviour in C++.
    EXPECT_FALSE(DecodeUserContent(nlohmann::json::parse(bad))) << bad;
  }
  EXPECT_FALSE(DecodeCloudContent(nlohmann::json::parse(R"({"fileName":5})")));

  // The message itself: content_type within int8, msg_type an integer.
  EXPECT_TRUE(DecodeClientMsg(nlohmann::json::parse(R"({"msgid":"1","content_type":2})")));
  EXPECT_FALSE(DecodeClientMsg(nlohmann::json::parse(R"({"content_type":300})")));
  // The message is stricter than its content: 1.5 fails for msg_type, while 1.9 passed for optType
  // above.
  EXPECT_FALSE(DecodeClientMsg(nlohmann::json::parse(R"({"msg_type":1.5})")));
  // The msgid is text even though it holds a number, so a JSON 7 is refused rather than converted.
  EXPECT_FALSE(DecodeClientMsg(nlohmann::json::parse(R"({"msgid":7})")));
}

TEST(MessageDecoding, AppMsgAndNotifyBody) {
  // The ampersand comes out as a six-character escape. The expected value is a raw string, so its
  // backslash is compared literally.
  EXPECT_EQ(EncodeAppMsg({3, "/home/u/a&b.txt", "s1"}),
            R"({"msgType":3,"fileName":"/home/u/a\u0026b.txt","fileSign":"s1"})");
  // Empty texts drop their members, but msgType is written whatever its value, so the application
  // can rely on finding it.
  EXPECT_EQ(EncodeAppMsg({-1, "", ""}), R"({"msgType":-1})");
  EXPECT_EQ(EncodeAppMsg({2, "", "s"}), R"({"msgType":2,"fileSign":"s"})");

  const std::string english =
      "Your NIMO ID password has been modified. Log in again to ensure account security.";
  struct Case {
    const char* language;
    std::string body;
  } cases[] = {{"zh_CN", "您的NIMO ID密码已被修改，需要重新登录以确保帐号安全。"},
               {"zh_HK", "您的NIMO ID密碼已被修改，需要重新登錄以確保帳號安全。"},
               {"zh_TW", "您的NIMO ID密碼已被修改，需要重新登入以確保帳號安全。"},
               {"zh_CN.UTF-8", english},  // the whole value is compared
               {"en_US", english},
               {"", english}};
  for (const auto& c : cases) EXPECT_EQ(NotifyBody(c.language), c.body) << c.language;
}

TEST(SeqIDStoreTest, ForwardOnlyAndNeverBroken) {
  test::TempDir dir;
  SeqIDStore store(dir.path() + "/a/b");
  // The store makes the missing directories a/b and the file as it is constructed, before the
  // first save.
  ASSERT_TRUE(fs::exists(store.path())) << "created empty";
  // A user without an entry reads as position 0, a value and not an error. Only a file that does
  // not decode gives an error.
  EXPECT_EQ(store.SeqID("u1").value(), 0);
  ASSERT_TRUE(store.SeqIDSave("u1", 7));
  ASSERT_TRUE(store.SeqIDSave("u2", 3));
  // The save behind the stored position still reports success, so callers need not compare
  // positions first.
  ASSERT_TRUE(store.SeqIDSave("u1", 5));  // behind the stored one: kept at 7
  EXPECT_EQ(store.SeqID("u1").value(), 7);
  EXPECT_EQ(test::ReadFile(store.path()), R"({"u1":7,"u2":3})");

  // A file that does not decode fails reads and saves and stays as it is:
  // a save never starts over from 0.
  ASSERT_TRUE(WriteFileAtomic(store.path(), "{broken"));
  EXPECT_FALSE(store.SeqID("u1"));
  EXPECT_FALSE(store.SeqIDSave("u1", 9));
  EXPECT_EQ(test::ReadFile(store.path()), "{broken");
  // Valid JSON is not enough: a position with a fraction fails the read instead of being cut to 1.
  ASSERT_TRUE(WriteFileAtomic(store.path(), R"({"u1":1.5})"));
  EXPECT_FALSE(store.SeqID("u1"));
}

// A file size limit of 0 makes every write fail as a full disk would.
class NoFileWrites {
 public:
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, write() fails with EFBIG instead and the code under test sees an ordinary error.
  // Limit and handler hold for the whole process, so keep the object's scope small.
  NoFileWrites() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = old_;
    // Only the soft limit drops. The hard limit stays, so the destructor can raise the soft one
    // again without privileges.
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  // The limit goes back before the handler: in the other order, a write in between could meet the
  // limit with the default action in force.
  ~NoFileWrites() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

TEST(SeqIDStoreTest, AnUnwritableFileStillMovesThePositionInMemory) {
  test::TempDir dir;
  SeqIDStore store(dir.path());
  ASSERT_TRUE(store.SeqIDSave("u1", 4));
  {
    NoFileWrites full;
    // The failed save is reported, yet its position counts from now on: the reads below give 6 and
    // 2 while the file still says 4.
    EXPECT_FALSE(store.SeqIDSave("u1", 6));
    EXPECT_FALSE(store.SeqIDSave("u2", 2));
    EXPECT_EQ(test::ReadFile(store.path()), R"({"u1":4})") << "the file stays whole";
    // Handled messages are not fetched again.
    EXPECT_EQ(store.SeqID("u1").value(), 6);
    EXPECT_EQ(store.SeqID("u2").value(), 2);
  }
  // The next save that can be written carries every position along.
  ASSERT_TRUE(store.SeqIDSave("u1", 5));
  // The save of 5 lies behind the 6 held in memory, so 6 is written. It still triggers the write
  // that brings u2 to disk.
  EXPECT_EQ(test::ReadFile(store.path()), R"({"u1":6,"u2":2})");
  // A second store on the same directory has only the file to read from, so this 2 comes from disk
  // and not from the first store's memory.
  EXPECT_EQ(SeqIDStore(dir.path()).SeqID("u2").value(), 2);
}

// Sets up both ends of a pull for alice: a devcloud server with her message queue, and a private
// bus with the mocked application and notification service. Puller() joins them with the session,
// the whitelist and a fresh position store. Tests push messages, pull, then compare what the mocks
// received, what was posted and where the position stands.
class MessagePullTest : public ::testing::Test {
 protected:
  // The order matters: the settings need the running server's URL, and StartMock and AddMethod
  // work through conn_, so the bus and the connection come before the mocks.
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start());
    // The two ids serve different checks: the openid is the key of the read position, and the
    // nexusid is what an account notice must name to concern this user.
    cloud_.AddAccount(
        {.username = "alice", .uid = 1001, .nexusid = "nx-alice", .openid = "op-alice"});
    settings_.emplace("", "ClearCycle = 24\nWhiteListCycle = 60\nMsgPullCycle = 60\n",
                      cloud_.CloudURL());
    bus_ = test::PrivateBus::Start(test::PrivateBus::Kind::kSession);
    conn_ = bus::Connection::OpenAddress(bus_->Address()).value();
    app_ = StartMock(kAppName, kAppPath, kAppName);
    // With empty code the mock just records the call and replies with nothing, which is enough to
    // end the caller's wait.
    AddMethod(kAppName, kAppPath, kAppName, "OnMessage", "ay", "", "");
    notify_ = StartMock(kNotifyName, kNotifyPath, kNotifyInterface);
    // The signature stands for eight arguments: s, u, s, s, s, as, a{sv} and i. The code sets ret,
    // which the mock returns as the u reply.
    AddMethod(kNotifyName, kNotifyPath, kNotifyInterface, "Notify", "susssasa{sv}i", "u",
              "ret = 7");

    WhiteList::Maps maps;
    maps.List["/usr/bin/notes"] = {"notes",
                                   "notes",
                                   "/usr/bin/notes",
                                   "",
                                   R"({"dbus_name":"org.example.Notes",)"
                                   R"("dbus_path":"/org/example/Notes",)"
                                   R"("dbus_method":"org.example.Notes.OnMessage"})",
                                   true,
                                   "",
                                   ""};
    // This entry is whitelisted like the first but its callback lacks dbus_method, so a notice for
    // it finds an application that cannot be called.
    maps.List["/usr/bin/half"] = {"half",
                                  "half",
                                  "/usr/bin/half",
                                  "",
                                  R"({"dbus_name":"org.example.Notes","dbus_path":"/x"})",
                                  true,
                                  "",
                                  ""};
    // Leads from the appid in a notice to the path under which List holds the entry. An id left
    // out here, such as unknown-app, is an unknown application.
    maps.Path = {{"notes", "/usr/bin/notes"}, {"half", "/usr/bin/half"}};
    whitelist_.Install(maps);

    auto [token, sid] = cloud_.OpenSession("alice");
    token_ = token;
    // The session is filled under its lock, as the tests do when they change the region later.
    // Region CN lets cloud notices through, and MachineID is what a notice's deviceid is compared
    // with.
    std::unique_lock lock(session::SessionLock());
    sess_.OpenID = "op-alice";
    sess_.NexusID = "nx-alice";
    sess_.TernCloudToken = token;
    sess_.TernCloudLogin = true;
    sess_.Region = "CN";
    sess_.MachineID = "machine-here";
    sess_.Expiry = Time::FromUnix(std::time(nullptr) + 3600);
  }

  // Returns once the mock owns its bus name. A started process is not yet on the bus, and an
  // AddMethod call sent too early would find nobody to answer it.
  std::unique_ptr<test::Process> StartMock(const char* name, const char* path,
                                           const char* interface) {
    test::Process::Options o;
    o.argv = {"/usr/bin/python3", "-m", "dbusmock", name, path, interface};
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_->Address()}};
    auto p = std::make_unique<test::Process>(o);
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void. On a
    // timeout the mock's own output is printed.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          auto r = conn_->Call(bus::kDBusName, bus::kDBusPath, bus::kDBusInterface, "NameHasOwner",
                               {bus::Value(name)});
          // A failed call or an answer that is not a boolean counts as not yet there, so polling
          // goes on until the 10 seconds are over.
          return r && r->args.at(0).AsBool().value_or(false);
        },
        10s))
        << p->Output();
    return p;
  }
  // Types are given as D-Bus signatures, and code is Python that the mock runs on each call.
  // Adding a method again replaces it, which the overlap test uses. A failed ASSERT leaves only
  // this helper, not the calling test.
  void AddMethod(const char* name, const char* path, const char* interface, const char* method,
                 const char* in, const char* out, const char* code) {
    auto r = conn_->Call(name, path, kMock, "AddMethod",
                         {bus::Value(interface), bus::Value(method), bus::Value(in),
                          bus::Value(out), bus::Value(code)});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The argument lists the mock received for method.
  std::vector<std::vector<bus::Value>> Calls(const char* name, const char* path,
                                             const char* method) {
    std::vector<std::vector<bus::Value>> out;
    auto r = conn_->Call(name, path, kMock, "GetMethodCalls", {bus::Value(method)});
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return out;
    // Each recorded call is a pair of timestamp and argument array. The arguments sit at index 1,
    // each wrapped in a variant, hence Inner().
    for (const auto& call : *r->args.at(0).Items()) {
      std::vector<bus::Value> args;
      for (const auto& v : *call.Items()->at(1).Items()) args.push_back(*v.Inner());
      out.push_back(args);
    }
    return out;
  }
  // The AppMsg texts the application received, in order.
  std::vector<std::string> AppMessages() {
    std::vector<std::string> out;
    for (const auto& args : Calls(kAppName, kAppPath, "OnMessage")) {
      const std::string* b = args.at(0).AsBytes();
      // An argument of another type shows up as this marker, so the comparison fails with a
      // readable text instead of following a null pointer.
      out.push_back(b ? *b : "<not ay>");
    }
    return out;
  }
  void ClearCalls() {
    ASSERT_TRUE(conn_->Call(kAppName, kAppPath, kMock, "ClearCalls"));
    ASSERT_TRUE(conn_->Call(kNotifyName, kNotifyPath, kMock, "ClearCalls"));
  }

  // MessagePuller holds a mutex and cannot be moved; returning it works because the result is
  // built directly in the caller's variable. It points at the fixture's members, so it must not
  // outlive the test.
  MessagePuller Puller() {
    return MessagePuller(MessagePuller::Deps{&sess_, &whitelist_, &seq_,
                                             [this]() -> Result<bus::ConnPtr> { return conn_; },
                                             [this](int type, core::MsgData data) {
                                               // Posts arrive on whichever thread runs the pull, so
                                               // the list is shared between threads and guarded by
                                               // mu_.
                                               std::lock_guard lock(mu_);
                                               posted_.push_back({type, std::move(data)});
                                             }});
  }
  std::vector<int> PostedTypes() {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& m : posted_) out.push_back(m.IType);
    return out;
  }

  // The defaults give a notice that is delivered: another machine and a whitelisted application.
  // Tests change one argument to see it held back. The optType 3 comes back as msgType 3 in the
  // AppMsg.
  static nlohmann::json CloudNotice(std::int64_t id, const std::string& device = "machine-there",
                                    const std::string& appid = "notes",
                                    const std::string& file = "/home/u/a.txt") {
    nlohmann::json content = {
        {"optType", 3}, {"appid", appid}, {"fileSign", "s1"}, {"deviceid", device}};
    if (!file.empty()) content["fileName"] = file;
    return {
        {"msgid", std::to_string(id)}, {"msg_type", 1}, {"content_type", 2}, {"content", content}};
  }
  // The default opt is 1, a password change. There is no to_uid here, and the pull accepts that as
  // a message for the signed-in user.
  static nlohmann::json AccountNotice(std::int64_t id, const std::string& nexus, int opt = 1) {
    return {{"msgid", std::to_string(id)},
            {"content_type", 1},
            {"content", {{"optType", opt}, {"nexusid", nexus}}}};
  }
  // Gives -1 when the position cannot be read, to tell that apart from 0, where nothing has been
  // saved yet.
  std::int64_t Position() { return seq_.SeqID("op-alice").value_or(-1); }

  devcloud::Server cloud_;
  std::optional<testing::SettingsRoot> settings_;
  std::unique_ptr<test::PrivateBus> bus_;
  bus::ConnPtr conn_;
  // Members are destroyed in reverse order, so the mock processes end before conn_ and the bus
  // they are connected to.
  std::unique_ptr<test::Process> app_, notify_;
  WhiteList whitelist_;
  session::SessionData sess_;
  std::string token_;
  test::TempDir seq_dir_;
  SeqIDStore seq_{seq_dir_.path()};
  std::mutex mu_;
  std::vector<core::MsgSt> posted_;
};

TEST_F(MessagePullTest, SkipsWhatWasReadAndHandsNoticesToTheApplication) {
  ASSERT_TRUE(seq_.SeqIDSave("op-alice", 6));
  // With 6 stored, the request asks for what follows 6. Of 5, 6 and 7 only 7 is handled, so one
  // text arrives below.
  for (int id : {5, 6, 7}) cloud_.PushMessage("alice", CloudNotice(id));
  auto puller = Puller();
  ASSERT_TRUE(puller.PullMsg());
  EXPECT_EQ(AppMessages(), std::vector<std::string>{
                               R"({"msgType":3,"fileName":"/home/u/a.txt","fileSign":"s1"})"});
  EXPECT_EQ(Position(), 7);
  // A notice handed to the application posts MsgLastSyncTime; the next test shows that one from
  // this machine posts nothing.
  EXPECT_EQ(PostedTypes(), std::vector<int>{core::MsgLastSyncTime});
  auto req = cloud_.RequestsTo("/cloud/api/v0/msg/client").at(0);
  EXPECT_EQ(req.Param("seqid"), "6");
  EXPECT_EQ(req.Header("token"), token_);
  EXPECT_EQ(req.Header("X-Machine-ID"), "machine-here");

  // Nothing new: the server's "record not exist", which callers take as
  // success; an empty list is success too; a 404 is not.
  auto r = puller.PullMsg();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errno_::ErrRecordNotExist));
  cloud_.Script("GET", "/cloud/api/v0/msg/client",
                {200, devcloud::OkBody(nlohmann::json::array())});
  EXPECT_TRUE(puller.PullMsg());
  cloud_.Script("GET", "/cloud/api/v0/msg/client", {404, ""});
  EXPECT_FALSE(puller.PullMsg());
  // Still the one text from the first pull: none of the three later pulls delivered anything.
  EXPECT_EQ(AppMessages().size(), 1u);
}

TEST_F(MessagePullTest, NoticesThatAreNotDistributed) {
  // From this machine: not distributed, position saved. Another region: not
  // distributed, not saved, the next message still handled. A callback
  // without a method, an unknown application: no call, position saved.
  auto puller = Puller();
  // The deviceid equals the session's MachineID, so the notice tells of this machine's own change.
  cloud_.PushMessage("alice", CloudNotice(1, "machine-here"));
  ASSERT_TRUE(puller.PullMsg());
  EXPECT_EQ(Position(), 1);
  EXPECT_TRUE(PostedTypes().empty());

  {
    std::unique_lock lock(session::SessionLock());
    sess_.Region = "HK";
  }
  cloud_.PushMessage("alice", CloudNotice(2));
  cloud_.PushMessage("alice", AccountNotice(3, "nx-other"));
  cloud_.PushMessage("alice", CloudNotice(4));
  ASSERT_TRUE(puller.PullMsg());
  // 2 is passed over without a save, the account notice 3 saves its id, and 4 is passed over
  // again. The next request therefore starts after 3 and brings 4 but not 2.
  EXPECT_EQ(Position(), 3);
  {
    std::unique_lock lock(session::SessionLock());
    sess_.Region = "CN";
  }
  cloud_.PushMessage("alice", CloudNotice(5, "machine-there", "half"));
  cloud_.PushMessage("alice", CloudNotice(6, "machine-there", "unknown-app"));
  ASSERT_TRUE(puller.PullMsg());  // 4 comes again and is handled now
  // Of 4, 5 and 6 only 4 reaches the application, hence the single text below. 5 and 6 lead to no
  // callable method but still move the position.
  EXPECT_EQ(Position(), 6);
  EXPECT_EQ(AppMessages(), std::vector<std::string>{
                               R"({"msgType":3,"fileName":"/home/u/a.txt","fileSign":"s1"})"});
}

TEST_F(MessagePullTest, PasswordChangeSignsOutOnceAndNotifies) {
  test::ScopedEnv lang("LANGUAGE", "zh_CN");
  // InitEnv comes after LANGUAGE is set and before the pull, so that the notice checked below is
  // in the zh_CN text.
  env::InitEnv();
  cloud_.PushMessage("alice", AccountNotice(1, "nx-other"));     // another account
  cloud_.PushMessage("alice", AccountNotice(2, "nx-alice", 2));  // not a password change
  auto puller = Puller();
  ASSERT_TRUE(puller.PullMsg());
  EXPECT_TRUE(PostedTypes().empty());
  EXPECT_TRUE(Calls(kNotifyName, kNotifyPath, "Notify").empty());

  cloud_.PushMessage("alice", AccountNotice(3, "nx-alice"));
  cloud_.PushMessage("alice", AccountNotice(4, "nx-alice"));
  ASSERT_TRUE(puller.PullMsg());
  // Two notices in one pull give one sign-out and, below, one notification: the second finds the
  // session already dealt with.
  EXPECT_EQ(PostedTypes(), std::vector<int>{core::MsgSessionClear});
  {
    std::lock_guard lock(mu_);
    // The post carries the cloud token of the session to be cleared, as a string.
    EXPECT_EQ(std::get<std::string>(posted_.at(0).Data), token_);
  }
  auto notes = Calls(kNotifyName, kNotifyPath, "Notify");
  ASSERT_EQ(notes.size(), 1u);
  const auto& a = notes[0];
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(*a[0].AsString(), "NIMO ID");
  // In the usual desktop notification call, 0 here replaces no earlier notice, and the -1 at the
  // end leaves the display time to the service.
  EXPECT_EQ(a[1].AsUint32(), 0u);
  EXPECT_EQ(*a[2].AsString(), "nimo-id");
  EXPECT_EQ(*a[3].AsString(), "");
  EXPECT_EQ(*a[4].AsString(), NotifyBody("zh_CN"));
  EXPECT_EQ(a[7].AsInt32(), -1);
  EXPECT_EQ(Position(), 4);

  // The service being away does not stop the pull; the position moves on.
  notify_.reset();
  cloud_.PushMessage("alice", AccountNotice(5, "nx-alice"));
  // With the mock gone nobody owns the name and the call fails. PullMsg still succeeds, and the
  // position goes from 4 to 5.
  ASSERT_TRUE(puller.PullMsg());
  EXPECT_EQ(Position(), 5);
  env::InitEnv();
}

TEST_F(MessagePullTest, MessagesThatCanNeverBeHandledArePassedOver) {
  cloud_.PushMessage("alice",
                     {{"msgid", "1"}, {"content_type", 2}, {"content", {{"fileName", 5}}}});
  cloud_.PushMessage("alice", {{"msgid", "2"}, {"content_type", 1}, {"content", "text"}});
  // 900 is beyond int8, so the whole message fails to decode. Its msgid is still readable, and
  // that is enough to pass it over.
  cloud_.PushMessage("alice", {{"msgid", "3"}, {"content_type", 900}});  // does not decode
  cloud_.PushMessage("alice", {{"msgid", "4"}, {"to_uid", "op-bob"}, {"content_type", 2}});
  cloud_.PushMessage("alice", {{"msgid", "5"}, {"content_type", 9}});  // unknown kind
  cloud_.PushMessage("alice", CloudNotice(6));
  auto puller = Puller();
  ASSERT_TRUE(puller.PullMsg());
  // Reaching 6 shows that none of the five messages before it ended the batch; the one text below
  // belongs to 6.
  EXPECT_EQ(Position(), 6);
  EXPECT_EQ(AppMessages().size(), 1u);

  // A msgid that does not read ends the batch; what follows waits.
  cloud_.PushMessage("alice", {{"msgid", "x8"}, {"content_type", 2}});
  // A notice that would be delivered on its own, placed behind the unreadable msgid to show that
  // the batch stops there.
  cloud_.PushMessage("alice", CloudNotice(9));
  auto r = puller.PullMsg();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errno_::ErrRecordNotExist));
  EXPECT_EQ(Position(), 6);
  EXPECT_EQ(AppMessages().size(), 1u);
}

// Only this user's messages move this user's read position: a message for
// another user with a greater msgid must not make this user's own skipped.
TEST_F(MessagePullTest, AnotherUsersMessageNeverMovesThePosition) {
  cloud_.PushMessage("alice", {{"msgid", "10"}, {"to_uid", "op-bob"}, {"content_type", 2}});
  auto puller = Puller();
  ASSERT_TRUE(puller.PullMsg());
  // Had 10 been saved, the next request would start after 10 and the server would leave out
  // alice's own message 7.
  EXPECT_EQ(Position(), 0);
  cloud_.PushMessage("alice", CloudNotice(7));
  ASSERT_TRUE(puller.PullMsg());
  EXPECT_EQ(Position(), 7);
  EXPECT_EQ(AppMessages().size(), 1u);
}

// Pulls from several tasks at once (the ticker, the pull after a login and
// PullMessage) hand every message over exactly once.
TEST_F(MessagePullTest, OverlappingPullsHandleEachMessageOnce) {
  // Each callback now takes 50 ms, so a pull over four notices lasts at least 200 ms and the other
  // threads start while it is still running.
  AddMethod(kAppName, kAppPath, kAppName, "OnMessage", "ay", "", "import time; time.sleep(0.05)");
  for (int id = 1; id <= 4; ++id) cloud_.PushMessage("alice", CloudNotice(id));
  // All threads share one puller, because the lock that keeps pulls apart is its member; separate
  // pullers would not wait for each other.
  auto puller = Puller();
  std::vector<std::thread> pulls;
  // The results are dropped on purpose: a pull that runs after the queue was handled gets
  // ErrRecordNotExist.
  for (int i = 0; i < 3; ++i) pulls.emplace_back([&] { (void)puller.PullMsg(); });
  for (auto& t : pulls) t.join();
  // Without the lock, three pulls over four notices could make up to twelve calls.
  EXPECT_EQ(AppMessages().size(), 4u);
  EXPECT_EQ(Position(), 4);
}

}  // namespace
}  // namespace orrery::cloud
