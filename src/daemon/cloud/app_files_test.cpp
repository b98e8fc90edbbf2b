// The application files: local file rules on a scratch directory, and the
// transfers against devcloud's grants and its object store (which checks the
// signed Content-MD5 and content type like the real store).
#include "cloud/app_files.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "client/cloud_call.h"
#include "cloud/cloud_test_util.h"
#include "cloud/object_store.h"
#include "devcloud.h"
#include "net/errno.h"
#include "net/http_client.h"
#include "session/session_data.h"
#include "test_util.h"

namespace orrery::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int CodeOf(const Error& e) { return e.IsCoded() ? e.Code() : 0; }

TEST(AppFilesLocal, CheckWriteFileTable) {
  test::TempDir dir;
  const std::string d = dir.path();
  dir.Write("rw", "x");
  dir.Write("ro", "x");
  ::chmod((d + "/ro").c_str(), 0444);
  fs::create_directories(d + "/rodir");
  ::chmod((d + "/rodir").c_str(), 0555);
  fs::create_directories(d + "/rwdir");
  dir.Write("file", "x");
  struct Case {
    std::string path;
    int code;  // 0: accepted
  } cases[] = {
      {d + "/rw", 0},
      {d + "/rwdir", 0},
      {d + "/ro", 7505},
      {d + "/rodir", 7512},
      {d + "/new/deeper/file", 0},  // parents created
      {"no-slash", 7505},
      {d + "/file/below-a-file", 7505},
  };
  for (const auto& c : cases) {
    auto r = CheckWriteFile(c.path);
    EXPECT_EQ(r ? 0 : CodeOf(r.error()), c.code) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(d + "/new/deeper"));
  EXPECT_FALSE(fs::exists(d + "/new/deeper/file")) << "only the parent is made";
}

TEST(AppFilesLocal, SizesAndDigests) {
  test::TempDir dir;
  auto empty = md5sumAndsize(dir.Write("empty", ""), true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(empty->md5, "d41d8cd98f00b204e9800998ecf8427e");
  auto some = md5sumAndsize(dir.Write("some", "hello"), false);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size, 5);
  EXPECT_TRUE(some->md5.empty());
  auto d = md5sumAndsize(dir.path(), true);
  ASSERT_FALSE(d);
  EXPECT_EQ(CodeOf(d.error()), 7512);
  auto missing = md5sumAndsize(dir.path() + "/missing", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), 7505);
}

TEST(AppFilesLocal, TemporaryNames) {
  const std::string p = genTempPath("/c", "op-1", "/usr/bin/notes", "/home/u/doc/a.txt", 42);
  EXPECT_EQ(p, "/c/op-1/notes_" + MD5Hex("/usr/bin/notes") + "/" + MD5Hex("/home/u/doc/a.txt") +
                   "_a.txt.42");
  // A key without a directory is its own last element.
  EXPECT_TRUE(genTempPath("/c", "o", "notes", "k", 7).ends_with("_k.7"));
}

TEST(AppFilesLocal, SpaceArithmetic) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t total;
    std::vector<std::int64_t> used;
    std::int64_t size;
    bool fits;
  } cases[] = {
      {100, {40, 30}, 30, true},  // exactly nothing left is accepted
      {100, {40, 30}, 31, false},  {100, {}, 100, true},
      {kMax, {kMax, 1}, 1, false},  // the used sizes overflow
      {kMin, {}, 1, false},         // total minus the file overflows
      {kMax, {-2}, 1, false},       // used sizes below zero cannot create space past the range
      {10, {-5}, 12, true},         // the server's figures are taken as they come
  };
  for (const auto& c : cases) {
    UserSpaceUsage u;
    u.TotalSz = c.total;
    for (auto s : c.used) u.AppUseLs.push_back({"/usr/bin/x", s});
    auto r = SpaceFits(u, c.size);
    EXPECT_EQ(bool(r), c.fits) << c.total << " " << c.size;
    if (!r) {
      EXPECT_EQ(CodeOf(r.error()), 7508);
    }
  }
}

TEST(AppFilesLocal, MoveLikeMv) {
  test::TempDir dir;
  const std::string d = dir.path();
  // Over an existing file.
  auto moved = MoveFile(dir.Write("a.1", "new"), dir.Write("target", "old"));
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, d + "/target");
  EXPECT_EQ(test::ReadFile(d + "/target"), "new");
  EXPECT_FALSE(fs::exists(d + "/a.1"));
  // Into an existing directory.
  fs::create_directories(d + "/into");
  moved = MoveFile(dir.Write("b.2", "b"), d + "/into");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, d + "/into/b.2");
  EXPECT_EQ(test::ReadFile(d + "/into/b.2"), "b");

  // Across file systems: copied next to the target, renamed over it, the
  // source removed; the mode goes along.
  struct statfs a {
  }, b{};
  if (::statfs(d.c_str(), &a) != 0 || ::statfs("/dev/shm", &b) != 0 || a.f_type == b.f_type)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char tmpl[] = "/dev/shm/orrery-move-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  const std::string src = dir.Write("c.3", "across");
  ::chmod(src.c_str(), 0640);
  std::ofstream(other + "/target") << "old";
  moved = MoveFile(src, other + "/target");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(test::ReadFile(other + "/target"), "across");
  EXPECT_EQ(fs::status(other + "/target").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1)
      << "no copy left beside the target";
  fs::remove_all(other);
}

TEST(AppFilesLocal, AnswerForms) {
  MetaData m;
  m.UUID = "u1";
  m.AppID = "a<1>";
  m.Md5 = "abc";
  m.Size = 12;
  m.UssType = 4;
  EXPECT_EQ(EncodeMetaData(m),
            R"({"id":"u1","appid":"a\u003c1\u003e","md5":"abc","size":12,"uss":4})");
  m.Key = "/k";
  m.Encrypted = true;
  EXPECT_EQ(EncodeMetaData(m),
            R"({"id":"u1","appid":"a\u003c1\u003e","key":"/k","md5":"abc","size":12,"uss":4,)"
            R"("encrypted":true})");
  auto bytes = respData("{\"a\":1}");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"version":"1.0","data":{"a":1}})");

  // Decoding: keys without regard to case, wrong kinds refused, empty data
  // (a 404) refused.
  auto meta = DecodeMetaData(R"({"ID":"x","Size":3,"uss":4,"encrypted":false})");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->UUID, "x");
  EXPECT_EQ(meta->Size, 3);
  EXPECT_FALSE(DecodeMetaData(R"({"size":"3"})"));
  EXPECT_FALSE(DecodeMetaData(""));
  auto usage = DecodeUserSpaceUsage(
      R"({"userid":"1","total_size":100,"use_list":[{"bin_path":"/a","size":40},null]})");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->AppUseLs.size(), 2u);
  EXPECT_FALSE(DecodeUserSpaceUsage(R"({"total_size":1.5})"));
}

// Transfers against devcloud with a signed-in session record.
class AppFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start());
    cloud_.AddAccount({.username = "alice", .uid = 1001, .openid = "op-alice"});
    settings_.emplace("", "ClearCycle = 24\nWhiteListCycle = 60\nMsgPullCycle = 60\n",
                      cloud_.CloudURL());
    auto [token, sid] = cloud_.OpenSession("alice");
    std::unique_lock lock(session::SessionLock());
    sess_.OpenID = "op-alice";
    sess_.TernCloudToken = token;
    sess_.TernCloudLogin = true;
    sess_.Region = "CN";
    sess_.FileSzMax = 1024;
    sess_.Expiry = Time::FromUnix(std::time(nullptr) + 3600);
  }
  void TearDown() override { testing::DrainTaskChannel(); }

  std::string CacheDir() const { return settings_->path() + "/cache"; }
  AppFiles Files() {
    return AppFiles(AppFiles::Deps{&sess_, [this] { return CacheDir(); }});
  }
  std::string Uploaded(const std::string& key, const std::string& content) {
    std::string path = key;
    std::ofstream(path) << content;
    auto files = Files();
    auto r = files.DoUpload(kBin, path);
    EXPECT_TRUE(r) << r.error().Text();
    // As the bus method does: the metadata follows the upload.
    auto meta = files.NoteMetaData(kBin, path);
    EXPECT_TRUE(meta) << meta.error().Text();
    return path;
  }
  std::string ObjectPath(const std::string& key) {
    return "/oss/" + cloud_.options().app_bucket + "/" +
           devcloud::Server::AppObjectName("alice", kBin, key);
  }

  static constexpr const char* kBin = "/usr/bin/notes";
  devcloud::Server cloud_;
  std::optional<testing::SettingsRoot> settings_;
  session::SessionData sess_;
  test::TempDir work_;
};

TEST_F(AppFilesTest, UploadThenDownloadRoundTrip) {
  const std::string key = Uploaded(work_.path() + "/notes.txt", "hello notes");
  EXPECT_EQ(cloud_.AppObject("alice", kBin, key), "hello notes");
  // The grant carried the hex digest, the store the Base64 of the raw one;
  // the request carried no content type (none was signed).
  auto acl = cloud_.RequestsTo("/cloud/api/v0/app/acl").at(0);
  EXPECT_EQ(acl.Param("md5"), MD5Hex("hello notes"));
  EXPECT_EQ(acl.Param("method"), "put");
  auto put = cloud_.RequestsTo(ObjectPath(key)).at(0);
  EXPECT_EQ(put.Header("Content-MD5"), Base64Encode(MD5("hello notes")));
  EXPECT_FALSE(put.HasHeader("Content-Type"));

  auto files = Files();
  auto meta = files.NoteMetaData(kBin, key);
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ((*meta)["md5"], MD5Hex("hello notes"));
  auto read = files.GetMetaData(kBin, key);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Size, 11);

  // Two downloads of one key: distinct temporary names, stamped in
  // nanoseconds, below the cache directory.
  auto first = files.DoDownload(kBin, key);
  auto second = files.DoDownload(kBin, key);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const std::regex stamped(
      std::regex_replace(CacheDir(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "/op-alice/notes_[0-9a-f]{32}/[0-9a-f]{32}_notes\\.txt\\.[0-9]{19}");
  EXPECT_TRUE(std::regex_match(*first, stamped)) << *first;
  EXPECT_EQ(test::ReadFile(*first), "hello notes");

  // Placement: an empty target keeps the temporary path; a target in a
  // missing directory is created; an existing directory takes the file.
  EXPECT_EQ(files.CheckMetadata(*first, ""), *first);
  const std::string target = work_.path() + "/missing/dir/out.txt";
  EXPECT_EQ(files.CheckMetadata(*first, target), target);
  EXPECT_EQ(test::ReadFile(target), "hello notes");
  EXPECT_EQ(files.CheckMetadata(*second, work_.path()), work_.path());
  EXPECT_TRUE(fs::exists(work_.path() + "/" + fs::path(*second).filename().string()));

  auto answer = files.DeleteMeta(kBin, key);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, key);
  EXPECT_FALSE(cloud_.AppObject("alice", kBin, key));
  auto gone = files.DoDownload(kBin, key);
  ASSERT_FALSE(gone);
  EXPECT_EQ(CodeOf(gone.error()), 7504);
}

// Downloads are staged where no other user can read them, redirect them
// or swap them: private directories (0700, this user's, no link), files
// 0600; and a download is bounded by the size its metadata gives.
TEST_F(AppFilesTest, DownloadsAreStagedPrivately) {
  const std::string key = Uploaded(work_.path() + "/private.txt", "private notes");
  auto files = Files();
  auto got = files.DoDownload(kBin, key);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(fs::status(*got).permissions() & fs::perms::all, fs::perms(0600));
  for (auto dir = fs::path(*got).parent_path(); dir.string().size() >= CacheDir().size();
       dir = dir.parent_path())
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700)) << dir;

  // A staging directory that is a link to somewhere else: refused.
  const std::string stage = fs::path(*got).parent_path().string();
  fs::remove_all(stage);
  test::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), stage);
  auto linked = files.DoDownload(kBin, key);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  fs::remove(stage);

  // A directory others may write in: refused, nothing written there.
  fs::create_directory(stage);
  fs::permissions(stage, fs::perms(0777));
  EXPECT_FALSE(files.DoDownload(kBin, key));
  EXPECT_TRUE(fs::is_empty(stage));
  fs::permissions(stage, fs::perms(0700));

  // Another user's directory (made before this user's first download):
  // refused. Only root can hand a directory to another user.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(stage.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(files.DoDownload(kBin, key));
    EXPECT_TRUE(fs::is_empty(stage));
    ASSERT_EQ(::chown(stage.c_str(), ::geteuid(), ::getegid()), 0);
  }

  // More bytes than the metadata says: 7511, nothing left behind.
  devcloud::Answer larger;
  larger.body = std::string(4096, 'x');
  larger.content_type = "application/octet-stream";
  cloud_.Script("GET", ObjectPath(key), larger);
  auto big = files.DoDownload(kBin, key);
  ASSERT_FALSE(big);
  EXPECT_EQ(CodeOf(big.error()), 7511) << big.error().Text();
  EXPECT_TRUE(fs::is_empty(stage));
}

// A download that is cut short or does not match its Content-MD5 fails
// with 7511; the temporary file is removed and the caller never gets a
// path, so its own file stays as it was.
TEST_F(AppFilesTest, CorruptDownloadsLeaveNothing) {
  const std::string key = Uploaded(work_.path() + "/doc.txt", "the real content");
  devcloud::Answer corrupt;
  corrupt.body = "the evil content";
  corrupt.content_type = "application/octet-stream";
  corrupt.headers = {{"Content-MD5", Base64Encode(MD5("the real content"))}};
  devcloud::Answer cut;
  cut.body = "the real";
  cut.truncate = true;
  auto files = Files();
  for (const auto& answer : {corrupt, cut}) {
    cloud_.Script("GET", ObjectPath(key), answer);
    auto r = files.DoDownload(kBin, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), 7511) << r.error().Text();
  }
  std::size_t left = 0;
  if (fs::exists(CacheDir())) {
    for (const auto& e : fs::recursive_directory_iterator(CacheDir())) left += e.is_regular_file();
  }
  EXPECT_EQ(left, 0u);
}

TEST_F(AppFilesTest, RefusalsAndStoreErrors) {
  auto files = Files();
  const std::string big = work_.Write("big", std::string(1025, 'x'));
  const std::string empty = work_.Write("empty", "");
  struct Case {
    std::string path;
    int code;
  } size_cases[] = {{big, 7510}, {empty, 7510}, {work_.path(), 7512}};
  for (const auto& c : size_cases) {
    auto r = files.CheckSpace(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.path;
  }
  EXPECT_TRUE(cloud_.RequestsTo("/cloud/api/v0/user/space/usage").empty());

  // The space answer: 100 - 40 - 30 leaves room for 30 bytes, not 31.
  const std::string usage = devcloud::OkBody(
      {{"userid", "1001"},
       {"total_size", 100},
       {"use_list", {{{"bin_path", "/a"}, {"size", 40}}, {{"bin_path", "/b"}, {"size", 30}}}}});
  for (auto [size, code] : {std::pair{30, 0}, std::pair{31, 7508}}) {
    cloud_.Script("GET", "/cloud/api/v0/user/space/usage", {200, usage});
    auto r = files.CheckSpace(work_.Write("f" + std::to_string(size), std::string(size, 'y')));
    EXPECT_EQ(r ? 0 : CodeOf(r.error()), code) << size;
  }

  // A grant for a store other than 4 fails every transfer with its value.
  const std::string file = work_.Write("up", "data");
  for (int i = 0; i < 2; ++i) {
    cloud_.Script("GET", "/cloud/api/v0/app/acl",
                  {200, devcloud::OkBody({{"uss", 3}, {"acl", {{"sign_url", "http://x/"}}}})});
  }
  auto up = files.DoUpload(kBin, file);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(), "not supported storage type:[3]");
  auto down = files.DoDownload(kBin, file);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "not supported storage type:[3]");

  // The store refusing an upload is 7507; an expired session reaches nothing.
  cloud_.Script("PUT", ObjectPath(file), {403, "<Error/>"});
  up = files.DoUpload(kBin, file);
  ASSERT_FALSE(up);
  EXPECT_EQ(CodeOf(up.error()), 7507);
  {
    std::unique_lock lock(session::SessionLock());
    sess_.Expiry = Time::FromUnix(std::time(nullptr) - 1);
  }
  cloud_.ClearRequests();
  EXPECT_EQ(CodeOf(files.DoUpload(kBin, file).error()), 7502);
  EXPECT_EQ(CodeOf(files.DoDownload(kBin, file).error()), 7502);
  EXPECT_TRUE(cloud_.Requests().empty());
}

// The store checks what the grant signed: a content type or an MD5 other
// than the granted ones is refused, and so is a body that does not match
// its Content-MD5. The transfer layer sends neither a content type nor a
// second try.
TEST_F(AppFilesTest, StoreChecksWhatWasGranted) {
  auto files = Files();
  const std::string path = work_.Write("g.txt", "granted");
  auto grant = [&](const std::string& md5) {
    auto data = client::HTTPCall(
        "GET", client::TernCloudServerAPI() + "/app/acl", net::StrMap{{"token", *sess_.Token()}},
        net::AnyMap{{"bin_path", kBin}, {"key", path}, {"method", "put"}, {"md5", md5}});
    return DecodeACLResponse(*data)->ACL.SignURL;
  };
  net::HttpClient http;
  auto put = [&](const std::string& url, std::vector<std::pair<std::string, std::string>> h,
                 std::string body) {
    net::HttpRequest req;
    req.method = "PUT";
    req.url = url;
    req.headers = std::move(h);
    req.body = std::move(body);
    return http.Do(req)->status;
  };
  const std::string md5_b64 = Base64Encode(MD5("granted"));
  const std::string url = grant(MD5Hex("granted"));
  EXPECT_EQ(put(url, {{"Content-MD5", md5_b64}, {"Content-Type", "text/plain"}}, "granted"), 403);
  EXPECT_EQ(put(url, {{"Content-MD5", Base64Encode(MD5("other"))}}, "other"), 403);
  const std::string other_url = grant(MD5Hex("other"));
  EXPECT_EQ(put(other_url, {{"Content-MD5", Base64Encode(MD5("other"))}}, "granted"), 400);

  auto client = oss::Client::New(url);
  ASSERT_TRUE(client);
  cloud_.ClearRequests();
  auto wrong = client->PutObjectFromFile(path, Base64Encode(MD5("other")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, oss::TransferError::Kind::kService);
  EXPECT_EQ(wrong.error().status, 403);
  EXPECT_EQ(cloud_.Requests().size(), 1u) << "no retry";
  EXPECT_TRUE(client->PutObjectFromFile(path, md5_b64));

  // A store that stops sending is left after the low-speed period (here 1
  // second): the scripted answer would come, and succeed, after 5 seconds
  // of silence.
  devcloud::Answer stall;
  stall.delay = 5s;
  cloud_.Script("GET", ObjectPath(path), stall);
  auto slow = oss::Client::New(url, {1024, 1s});
  ASSERT_TRUE(slow);
  auto stalled = slow->GetObjectToFile(work_.path() + "/stalled");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, oss::TransferError::Kind::kOther) << stalled.error().error.Text();
  EXPECT_FALSE(fs::exists(work_.path() + "/stalled"));

  auto missing = client->PutObjectFromFile(work_.path() + "/missing", md5_b64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, oss::TransferError::Kind::kLocalMissing);
  EXPECT_FALSE(oss::Client::New("not a url"));
  EXPECT_FALSE(oss::Client::New("ftp://host/x"));
}

}  // namespace
}  // namespace orrery::cloud
