// The wallpaper files through the real versioned storage (devcloud and the
// S3 server behind the signature check): two machines, each with its own
// HOME, one account.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/file.h"
#include "sync/modules/background/background.h"
#include "sync/storage/cloud.h"
#include "sync/storage/storage.h"
#include "sync/storage/storage_test_util.h"
#include "test_util.h"

namespace orrery::modules::background {
namespace {

using storage::testing::FixedTokens;
using storage::testing::World;
using storage::testing::WorldSuite;

std::string Png(const std::string& tag) { return std::string("\x89PNG\r\n\x1A\n", 8) + tag; }

class TransferTest : public WorldSuite<> {
 protected:
  void SetUp() override {
    world_->s3->ClearCheck();
    const std::int64_t uid = 5100 + next_uid_++;
    prefix_ = World::Prefix(uid);
    tokens_ = world_->SignIn("wallpaper-" + std::to_string(uid), uid);
    auto conn = connector_.Connect(tokens_.get(), "hw-1");
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = *conn;
  }

  // The stored objects of one file key (names with their versions).
  std::vector<std::string> Stored(const std::string& cloud_name) const {
    return world_->s3->StoredNames(prefix_ + "/background/files/" + cloud_name + ".");
  }
  Data Decode(const std::string& doc, const test::TempDir& home) {
    Data d(home.path());
    auto r = d.Unmarshal(doc);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return d;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }
  std::string Fallback(const test::TempDir& home) const { return Data(home.path()).FallbackDir(); }

  static int next_uid_;
  std::string prefix_;
  std::unique_ptr<FixedTokens> tokens_;
  storage::CloudConnector connector_;
  std::shared_ptr<storage::CloudStorage> conn_;
  test::TempDir sender_, receiver_;
};

int TransferTest::next_uid_ = 0;

// A record parsed on one machine, uploaded, travels as JSON and is
// downloaded on another: files land in the fallback directory and the URI
// fields point there.
TEST_F(TransferTest, FilesTravelBetweenMachines) {
  const std::string w0 = sender_.Write("pics/w0.png", Png("w0"));
  const std::string w1 = sender_.Write("pics/w1.png", Png("w1"));
  const std::string paper = sender_.Write("pics/paper.png", Png("paper"));
  const std::string greeter = sender_.Write("pics/greeter.png", Png("greeter"));
  nlohmann::json doc = {{"version", "2.0"},
                        {"background_uris", {"file://" + w0, "file://" + w1}},
                        {"greeter_background", "file://" + greeter},
                        {"wallpaper_uris", {{"main", "file://" + paper}}}};
  Data local = Decode(doc.dump(), sender_);
  local.Parse();
  auto up = local.Upload(*conn_);
  ASSERT_TRUE(up) << up.error().Text();
  for (const char* name : {"workspace0", "workspace1", "greeter", "main"}) {
    EXPECT_EQ(Stored(name).size(), 1u) << name;
  }
  // The other machine has none of these files.
  std::filesystem::remove_all(sender_.path() + "/pics");

  Data cloud = Decode(local.Marshal(), receiver_);
  ASSERT_TRUE(cloud.Download(*conn_));
  const std::string fallback = Fallback(receiver_);
  EXPECT_EQ(cloud.BackgroundURIs, (std::vector<std::string>{"file://" + fallback + "/w0.png",
                                                            "file://" + fallback + "/w1.png"}));
  EXPECT_EQ(cloud.GreeterBackground, "file://" + fallback + "/greeter.png");
  EXPECT_EQ(cloud.WallpaperUris->at("main"), "file://" + fallback + "/paper.png");
  for (const char* name : {"w0", "w1", "greeter", "paper"}) {
    const std::string path = fallback + "/" + name + ".png";
    EXPECT_EQ(test::ReadFile(path), Png(name));
    EXPECT_EQ(Mode(path) & 0777, 0600u) << path;
  }
  // The descriptors still name the same files.
  EXPECT_TRUE(cloud.Workspace.Equal(local.Workspace));
  EXPECT_TRUE(cloud.Greeter->Equal(*local.Greeter));
  EXPECT_TRUE(cloud.Wallpapers->at("main").Equal(local.Wallpapers->at("main")));

  // Files already here are not fetched again: through an account whose
  // storage is empty, the download still succeeds.
  auto stranger = world_->SignIn("wallpaper-stranger", 5199);
  storage::CloudConnector connector;
  auto empty = connector.Connect(stranger.get(), "hw-2");
  ASSERT_TRUE(empty);
  Data again = Decode(local.Marshal(), receiver_);
  EXPECT_TRUE(again.Download(**empty));
  EXPECT_EQ(again.BackgroundURIs, cloud.BackgroundURIs);
}

TEST_F(TransferTest, UploadSizeLimitAndOrder) {
  std::string exact = Png("x");
  exact.resize(kMaxFileSize, 'x');
  const std::string at_limit = sender_.Write("exact.png", exact);
  const std::string over = sender_.Write("over.png", exact + "x");
  const std::string text = sender_.Write("notes.txt", "not an image");

  Data d(sender_.path());
  EXPECT_TRUE(d.uploadFile(*conn_, {"file://" + at_limit, "workspace0", ""}));
  EXPECT_EQ(Stored("workspace0").size(), 1u);
  auto r = d.uploadFile(*conn_, {"file://" + over, "workspace1", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "file is too large: " + over);
  r = d.uploadFile(*conn_, {"file://" + text, "workspace1", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not an image: " + text);
  EXPECT_FALSE(d.uploadFile(*conn_, {"file://" + sender_.path() + "/missing.png", "w", ""}));
  EXPECT_FALSE(d.uploadFile(*conn_, {"file://" + at_limit, "../../index", ""}));
  EXPECT_TRUE(Stored("workspace1").empty());
  EXPECT_TRUE(world_->s3->StoredNames(prefix_ + "/index").empty());

  // The first failure ends the upload: wallpapers, then workspaces in
  // order, then the greeter.
  const std::string ok = sender_.Write("ok.png", Png("ok"));
  Data rec = Decode(R"({"wallpaper":{"k":{"uri":"file://)" + ok +
                        R"(","cloud_name":"paper","md5":""}},"workspace":[)"
                        R"({"uri":"file://)" +
                        ok +
                        R"(","cloud_name":"ws0","md5":""},)"
                        R"({"uri":"file://)" +
                        text +
                        R"(","cloud_name":"ws1","md5":""},)"
                        R"({"uri":"file://)" +
                        ok +
                        R"(","cloud_name":"ws2","md5":""}],)"
                        R"("greeter":{"uri":"file://)" +
                        ok + R"(","cloud_name":"greeter","md5":""}})",
                    sender_);
  EXPECT_FALSE(rec.Upload(*conn_));
  EXPECT_EQ(Stored("paper").size(), 1u);
  EXPECT_EQ(Stored("ws0").size(), 1u);
  EXPECT_TRUE(Stored("ws2").empty());
  EXPECT_TRUE(Stored("greeter").empty());

  // A record without a greeter background has an empty greeter descriptor:
  // nothing to transfer, in either direction.
  Data plain = Decode(R"({"background_uris":["file://)" + ok + R"("]})", sender_);
  plain.Parse();
  ASSERT_TRUE(plain.Greeter);
  EXPECT_TRUE(plain.Upload(*conn_));
  Data there = Decode(plain.Marshal(), receiver_);
  EXPECT_TRUE(there.Download(*conn_));
  EXPECT_EQ(there.GreeterBackground, "");
}

// A cloud record decides nothing about where this machine writes or what
// it reads: downloads land in the fallback directory, and a local file
// counts only when its content is the described one.
TEST_F(TransferTest, CloudURIsNeverChooseLocalFiles) {
  const std::string fallback = Fallback(receiver_);
  Data sender(sender_.path());
  const std::string img = sender_.Write("a.png", Png("cloud"));
  ASSERT_TRUE(sender.uploadFile(*conn_, {"file://" + img, "workspace0", ""}));
  ASSERT_TRUE(sender.uploadFile(*conn_, {"file://" + img, "greeter", ""}));

  // An existing local file at the URI with other content stays untouched.
  const std::string mine = receiver_.Write("pics/a.png", Png("mine"));
  const std::string autostart = receiver_.path() + "/.config/autostart/x.desktop";
  const std::string key = receiver_.Write(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
  nlohmann::json doc = {
      {"version", "1.0"},
      {"workspace",
       {{{"uri", "file://" + mine}, {"cloud_name", "workspace0"}, {"md5", MD5Hex(Png("cloud"))}}}},
      {"greeter",
       {{"uri", "file://" + autostart}, {"cloud_name", "greeter"}, {"md5", MD5Hex(Png("cloud"))}}}};
  Data cloud = Decode(doc.dump(), receiver_);
  ASSERT_TRUE(cloud.Download(*conn_));
  EXPECT_EQ(test::ReadFile(mine), Png("mine"));
  EXPECT_EQ(cloud.Workspace->at(0).URI, "file://" + fallback + "/a.png");
  EXPECT_EQ(test::ReadFile(fallback + "/a.png"), Png("cloud"));
  EXPECT_EQ(Mode(fallback + "/a.png") & 0777, 0600u);
  struct stat st;
  EXPECT_NE(::stat(autostart.c_str(), &st), 0);  // nothing written outside
  EXPECT_EQ(cloud.GreeterBackground, "file://" + fallback + "/x.desktop");

  // A record that names a private key with its true MD5 may point the
  // setting at it, but the key is never uploaded.
  nlohmann::json named = {{"workspace",
                           {{{"uri", "file://" + key},
                             {"cloud_name", "workspace0"},
                             {"md5", MD5Hex(test::ReadFile(key))}}}}};
  Data hostile = Decode(named.dump(), receiver_);
  ASSERT_TRUE(hostile.Download(*conn_));
  const auto before = Stored("workspace0");
  auto up = hostile.Upload(*conn_);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(), "not an image: " + key);
  EXPECT_EQ(Stored("workspace0"), before);

  // A cloud URI into a directory this user may not write: the fallback.
  nlohmann::json ro = {{"workspace",
                        {{{"uri", "file:///proc/wall.png"},
                          {"cloud_name", "workspace0"},
                          {"md5", MD5Hex(Png("cloud"))}}}}};
  Data proc = Decode(ro.dump(), receiver_);
  ASSERT_TRUE(proc.Download(*conn_));
  EXPECT_EQ(proc.BackgroundURIs, (std::vector<std::string>{"file://" + fallback + "/wall.png"}));
  EXPECT_EQ(Mode(fallback + "/wall.png") & 0777, 0600u);
}

// The merge keeps the cloud's descriptor at the local URI when the local
// workspace did not change; the download then sees that the local file is
// not the described one and fetches the cloud's file beside it.
TEST_F(TransferTest, MergeKeepsTheCloudFileAtTheLocalURI) {
  Data other(sender_.path());
  const std::string theirs = sender_.Write("b.png", Png("theirs"));
  ASSERT_TRUE(other.uploadFile(*conn_, {"file://" + theirs, "workspace0", ""}));

  const std::string mine = receiver_.Write("pics/a.png", Png("mine"));
  const std::string mine_md5 = MD5Hex(Png("mine"));
  const std::string theirs_md5 = MD5Hex(Png("theirs"));
  auto rec = [&](const std::string& uri, const std::string& md5) {
    nlohmann::json d = {
        {"version", "1.0"},
        {"workspace", {{{"uri", uri}, {"cloud_name", "workspace0"}, {"md5", md5}}}}};
    return Decode(d.dump(), receiver_);
  };
  Data local = rec("file://" + mine, mine_md5);
  Data cache = rec("file://" + mine, mine_md5);
  Data cloud = rec("file://" + theirs, theirs_md5);
  cloud.Merge(local, cache);
  EXPECT_EQ(cloud.Workspace->at(0).URI, "file://" + mine);
  EXPECT_EQ(cloud.Workspace->at(0).Md5, theirs_md5);
  EXPECT_EQ(cloud.BackgroundURIs, (std::vector<std::string>{"file://" + mine}));

  ASSERT_TRUE(cloud.Download(*conn_));
  const std::string fallback = Fallback(receiver_);
  EXPECT_EQ(cloud.BackgroundURIs, (std::vector<std::string>{"file://" + fallback + "/a.png"}));
  EXPECT_EQ(test::ReadFile(fallback + "/a.png"), Png("theirs"));
  EXPECT_EQ(test::ReadFile(mine), Png("mine"));
}

// With a slide show configured the files stay where they are: nothing is
// fetched or stored, even for descriptors the cloud has no file for.
TEST_F(TransferTest, SlideShowSkipsTheFiles) {
  const std::string img = sender_.Write("s.png", Png("s"));
  const std::string doc = R"({"version":"1.0","slide_show":"300","workspace":[)"
                          R"({"uri":"file:///nowhere/a.png","cloud_name":"workspace0","md5":"m"},)"
                          R"({"uri":"file://)" +
                          img + R"(","cloud_name":"workspace1","md5":"n"}]})";
  Data shown = Decode(doc, receiver_);
  EXPECT_TRUE(shown.SyncFiles(*conn_, true));
  EXPECT_EQ(shown.Marshal(), Decode(doc, receiver_).Marshal());
  EXPECT_TRUE(Stored("workspace1").empty());

  // Without it the same record transfers (and fails on the missing file).
  Data plain = Decode(doc, receiver_);
  plain.SlideShow.clear();
  EXPECT_FALSE(plain.SyncFiles(*conn_, true));
}

TEST_F(TransferTest, DownloadFailures) {
  // The cloud has no version of the file: the storage's not-found error.
  Data missing =
      Decode(R"({"workspace":[{"uri":"file:///x/none.png","cloud_name":"nothing","md5":"m"}]})",
             receiver_);
  auto r = missing.Download(*conn_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(storage::ErrNotFound)) << r.error().Text();

  // A cloud name reaching other keys is refused before any request.
  Data climbing = Decode(
      R"({"greeter":{"uri":"file:///x/i.png","cloud_name":"../../index","md5":"m"}})", receiver_);
  r = climbing.Download(*conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(invalid cloud name: "../../index")");

  // Wallpaper descriptors without a URI map: the map is made.
  Data sender(sender_.path());
  const std::string img = sender_.Write("p.png", Png("p"));
  ASSERT_TRUE(sender.uploadFile(*conn_, {"file://" + img, "k", ""}));
  Data nomap = Decode(R"({"version":"2.0","wallpaper":{"k":{"uri":"file:///x/p.png",)"
                      R"("cloud_name":"k","md5":"m"}}})",
                      receiver_);
  ASSERT_TRUE(nomap.Download(*conn_));
  ASSERT_TRUE(nomap.WallpaperUris);
  EXPECT_EQ(nomap.WallpaperUris->at("k"), "file://" + Fallback(receiver_) + "/p.png");
  EXPECT_FALSE(nomap.BackgroundURIs);
}

// A download takes the version of a key whose content the record names,
// not a newer one stored since, and a record naming content that no version
// has fails instead of writing another picture.
TEST_F(TransferTest, DownloadTakesTheVersionTheRecordNames) {
  Data sender(sender_.path());
  const std::string first = sender_.Write("a.png", Png("first"));
  ASSERT_TRUE(sender.uploadFile(*conn_, {"file://" + first, "named", ""}));
  const std::string later = sender_.Write("b.png", Png("later"));
  ASSERT_TRUE(sender.uploadFile(*conn_, {"file://" + later, "named", ""}));
  const std::string md5 = MD5Hex(Png("first"));

  Data record = Decode(R"({"workspace":[{"uri":"file:///x/first.png","cloud_name":"named",)"
                       R"("md5":")" +
                           md5 + R"("}]})",
                       receiver_);
  ASSERT_TRUE(record.Download(*conn_));
  EXPECT_EQ(test::ReadFile(Fallback(receiver_) + "/first.png"), Png("first"));

  Data unknown = Decode(R"({"workspace":[{"uri":"file:///x/other.png","cloud_name":"named",)"
                        R"("md5":"0123456789abcdef0123456789abcdef"}]})",
                        receiver_);
  auto r = unknown.Download(*conn_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("no stored version has the content"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Fallback(receiver_) + "/other.png"));
}

}  // namespace
}  // namespace orrery::modules::background
