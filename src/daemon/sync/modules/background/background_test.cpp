// The wallpaper record: descriptors, comparison, merge and the local file
// rules. The transfers through the storage are in background_transfer_test.
#include "sync/modules/background/background.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/file.h"
#include "test_util.h"

namespace orrery::modules::background {
namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "image body";

Data Decode(const std::string& doc, const std::string& home = "/h") {
  Data d(home);
  auto r = d.Unmarshal(doc);
  EXPECT_TRUE(r) << doc << ": " << (r ? "" : r.error().Text());
  return d;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(BackgroundFiles, PathsAndNames) {
  struct Case {
    std::string uri, local, base, clean;
  };
  const std::vector<Case> cases = {
      {"file:///usr/share/wallpapers/a.jpg", "/usr/share/wallpapers/a.jpg", "a.jpg", "a.jpg"},
      {"/home/u/b.png", "/home/u/b.png", "b.png", "b.png"},
      {"file:///home/u/.config/autostart/x.desktop", "/home/u/.config/autostart/x.desktop",
       "x.desktop", "x.desktop"},
      {"file:///home/u/..", "/home/u/..", "..", ""},
      {"file:///a/../../.bashrc", "/a/../../.bashrc", ".bashrc", "bashrc"},
      {"file:///a/dir/", "/a/dir/", "dir", "dir"},
      {"file:///", "/", "file:", ""},
      {"x.jpg", "", "x.jpg", ""},  // too short to carry a scheme: no local path
      {"", "", ".", ""},
      {std::string("file:///a/b\0c", 13), std::string("/a/b\0c", 6), std::string("b\0c", 3), "b_c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalPath(c.uri), c.local) << c.uri;
    EXPECT_EQ(BaseName(c.uri), c.base) << c.uri;
    EXPECT_EQ(CleanFileName(LocalPath(c.uri)), c.clean) << c.uri;
  }
  EXPECT_EQ(CleanFileName("/x/" + std::string(300, 'n')).size(), 200u);
  EXPECT_EQ(FileKey("workspace0").value(), "background/files/workspace0");
  EXPECT_EQ(FileKey("HDMI-1/a").value(), "background/files/HDMI-1/a");
  EXPECT_EQ(FileKey("../../index").error().Text(), R"(invalid cloud name: "../../index")");
  EXPECT_FALSE(FileKey("a/../../../x"));
}

TEST(BackgroundFiles, ImageSniffing) {
  std::string bmp = "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4);
  const std::vector<std::pair<std::string, bool>> cases = {
      {kPng, true},
      {"\xFF\xD8\xFF\xE0 jpeg", true},
      {"GIF89a...", true},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {std::string("\0\0\0\x1C"
                   "ftypavif",
                   12),
       true},
      {bmp, true},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- art -->\n<!DOCTYPE svg>\n<svg>", true},
      {"<?xml version=\"1.0\"?><html><svg/></html>", false},
      {"<svgx/>", false},
      {"text <svg/>", false},
      {"BM but text", false},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", false},
      {"[Desktop Entry]\nExec=sh", false},
      {"", false},
  };
  for (const auto& [content, image] : cases) EXPECT_EQ(LooksLikeImage(content), image) << content;
}

// Parse describes a local record's files: at most four workspaces, every
// wallpaper, and the greeter (empty when none is given).
TEST(BackgroundParse, DescribesTheLocalFiles) {
  test::TempDir dir;
  std::vector<std::string> uris;
  for (int i = 0; i < 5; ++i) {
    uris.push_back("file://" + dir.Write("w" + std::to_string(i) + ".png", kPng + char('0' + i)));
  }
  const std::string missing = "file://" + dir.path() + "/gone.jpg";
  const std::string a_dir = "file://" + dir.path();
  nlohmann::json doc = {{"version", "2.0"},
                        {"background_uris", uris},
                        {"greeter_background", missing},
                        {"wallpaper_uris", {{"w1", uris[1]}, {"dirpaper", a_dir}}}};
  Data d = Decode(doc.dump());
  d.Parse();
  ASSERT_EQ(d.Workspace.Size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.Workspace->at(i).URI, uris[i]);
    EXPECT_EQ(d.Workspace->at(i).CloudName, "workspace" + std::to_string(i));
    EXPECT_EQ(d.Workspace->at(i).Md5, MD5Hex(kPng + char('0' + i)));
  }
  ASSERT_TRUE(d.Greeter);
  EXPECT_EQ(d.Greeter->CloudName, "greeter");
  EXPECT_EQ(d.Greeter->Md5, "gone.jpg");  // unreadable: the last path element
  ASSERT_TRUE(d.Wallpapers);
  EXPECT_EQ(d.Wallpapers->at("w1").Md5, MD5Hex(kPng + '1'));
  EXPECT_EQ(d.Wallpapers->at("w1").CloudName, "w1");
  EXPECT_EQ(d.Wallpapers->at("dirpaper").Md5, BaseName(a_dir));

  // A record that already has its descriptors is left alone...
  Data again = d;
  again.Parse();
  EXPECT_EQ(again.Marshal(), d.Marshal());
  // ...unless a greeter background came without its descriptor.
  Data partial = Decode(R"({"workspace":[{"uri":"u","cloud_name":"workspace0","md5":"m"}],)"
                        R"("greeter_background":")" +
                        uris[0] + R"("})");
  partial.Parse();
  EXPECT_EQ(partial.Workspace.Size(), 0u);
  ASSERT_TRUE(partial.Greeter);
  EXPECT_EQ(partial.Greeter->Md5, MD5Hex(kPng + '0'));

  // No greeter background: an empty descriptor.
  Data plain = Decode(R"({"background_uris":[")" + uris[0] + R"("]})");
  plain.Parse();
  ASSERT_TRUE(plain.Greeter);
  EXPECT_EQ(plain.Greeter->CloudName, "");
  EXPECT_FALSE(plain.Wallpapers);
}

TEST(BackgroundEqual, FollowsTheFormatVersion) {
  const std::string ws_a = R"("workspace":[{"uri":"/x","cloud_name":"workspace0","md5":"A"}])";
  const std::string ws_a_elsewhere =
      R"("workspace":[{"uri":"/y","cloud_name":"workspace0","md5":"A"}])";
  const std::string ws_b = R"("workspace":[{"uri":"/x","cloud_name":"workspace0","md5":"B"}])";
  const std::string gr_a = R"("greeter":{"uri":"/g","cloud_name":"greeter","md5":"G"})";
  const std::string gr_b = R"("greeter":{"uri":"/g","cloud_name":"greeter","md5":"H"})";
  struct Case {
    std::string name, a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"other version", R"({"version":"1.0"})", R"({"version":"2.0"})", false},
      {"same files at other places", R"({"version":"1.0",)" + ws_a + "," + gr_a + "}",
       R"({"version":"1.0",)" + ws_a_elsewhere + "," + gr_a + "}", true},
      {"another workspace file", R"({"version":"1.0",)" + ws_a + "," + gr_a + "}",
       R"({"version":"1.0",)" + ws_b + "," + gr_a + "}", false},
      {"same slide show, whatever the workspaces",
       R"({"version":"1.0","slide_show":"s",)" + ws_a + "," + gr_a + "}",
       R"({"version":"1.0","slide_show":"s",)" + ws_b + "," + gr_b + "}", true},
      {"slide show on one side", R"({"version":"1.0","slide_show":"s"})", R"({"version":"1.0"})",
       false},
      {"another greeter file", R"({"version":"1.0",)" + ws_a + "," + gr_a + "}",
       R"({"version":"1.0",)" + ws_a + "," + gr_b + "}", false},
      {"greeter on one side only", R"({"version":"1.0",)" + ws_a + "," + gr_a + "}",
       R"({"version":"1.0",)" + ws_a + "}", false},
      {"no greeter on either side", R"({"version":"1.0",)" + ws_a + "}",
       R"({"version":"1.0",)" + ws_a + "}", true},
      {"2.0: slide-show settings differ", R"({"version":"2.0","slide_show_config":{"a":"1"}})",
       R"({"version":"2.0","slide_show_config":{"a":"2"}})", false},
      {"2.0: no settings and empty settings", R"({"version":"2.0","slide_show_config":{}})",
       R"({"version":"2.0"})", true},
      {"2.0: wallpaper URIs differ", R"({"version":"2.0","wallpaper_uris":{"k":"/a"}})",
       R"({"version":"2.0","wallpaper_uris":{"k":"/b"}})", false},
      {"2.0: a wallpaper key's file differs",
       R"({"version":"2.0","wallpaper":{"k":{"cloud_name":"k","md5":"1"}}})",
       R"({"version":"2.0","wallpaper":{"k":{"cloud_name":"k","md5":"2"}}})", false},
      {"2.0: keys on one side only are not compared",
       R"({"version":"2.0","wallpaper":{"k":{"cloud_name":"k","md5":"1"}}})",
       R"({"version":"2.0","wallpaper":{"j":{"cloud_name":"j","md5":"2"}}})", true},
      {"2.0: workspaces are not compared", R"({"version":"2.0",)" + ws_a + "}",
       R"({"version":"2.0",)" + ws_b + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data a = Decode(c.a), b = Decode(c.b);
    EXPECT_EQ(a.Equal(b), c.equal);
    EXPECT_EQ(b.Equal(a), c.equal);
  }
}

TEST(BackgroundGenCache, URIsFollowTheDescriptors) {
  Data d = Decode(
      R"({"greeter_background":"/old","background_uris":["/old0"],"wallpaper_uris":{"k":"/o"},)"
      R"("workspace":[{"uri":"/w0","cloud_name":"workspace0","md5":"1"},)"
      R"({"uri":"/w1","cloud_name":"workspace1","md5":"2"}],)"
      R"("greeter":{"uri":"/g","cloud_name":"greeter","md5":"3"},)"
      R"("wallpaper":{"k":{"uri":"/k","cloud_name":"k","md5":"4"}}})");
  Data other;
  EXPECT_EQ(&d.GenCache(other), &d);
  EXPECT_EQ(d.GreeterBackground, "/g");
  EXPECT_EQ(d.BackgroundURIs, (std::vector<std::string>{"/w0", "/w1"}));
  EXPECT_EQ(d.WallpaperUris, (std::map<std::string, std::string>{{"k", "/k"}}));

  // Without descriptors the URI fields stay.
  Data bare = Decode(R"({"greeter_background":"/old","background_uris":["/old0"]})");
  bare.GenCache(other);
  EXPECT_EQ(bare.GreeterBackground, "/old");
  EXPECT_EQ(bare.BackgroundURIs, (std::vector<std::string>{"/old0"}));
}

std::string F(const std::string& uri, const std::string& name, const std::string& md5) {
  return R"({"uri":")" + uri + R"(","cloud_name":")" + name + R"(","md5":")" + md5 + R"("})";
}

TEST(BackgroundMerge, ThreeWayRules) {
  struct Case {
    std::string name, local, cache, cloud, merged;
  };
  const std::vector<Case> cases = {
      {"workspace unchanged here: the cloud's file stays, at the local URI",
       R"({"version":"1.0","workspace":[)" + F("/mine/a.jpg", "workspace0", "A") + "]}",
       R"({"version":"1.0","workspace":[)" + F("/old/a.jpg", "workspace0", "A") + "]}",
       R"({"version":"1.0","workspace":[)" + F("/theirs/b.jpg", "workspace0", "B") + "]}",
       R"({"version":"1.0","background_uris":["/mine/a.jpg"],"workspace":[)" +
           F("/mine/a.jpg", "workspace0", "B") + "]}"},
      {"every cloud entry at that URI follows",
       R"({"workspace":[)" + F("/l0", "workspace0", "A") + "," + F("/l1", "workspace1", "X") + "]}",
       R"({"workspace":[)" + F("/k0", "workspace0", "A") + "," + F("/k1", "workspace1", "Y") + "]}",
       R"({"workspace":[)" + F("/c", "workspace0", "B") + "," + F("/c", "workspace1", "B") + "," +
           F("/c", "workspace2", "B") + "]}",
       R"({"background_uris":["/l0","/l1","/l0"],"workspace":[)" + F("/l0", "workspace0", "B") +
           "," + F("/l1", "workspace1", "X") + "," + F("/l0", "workspace2", "B") + "]}"},
      {"workspace changed here wins; longer local list extends the cloud's",
       R"({"workspace":[)" + F("/n0", "workspace0", "N") + "," + F("/n1", "workspace1", "M") + "]}",
       R"({"workspace":[)" + F("/k0", "workspace0", "K") + "]}",
       R"({"workspace":[)" + F("/c0", "workspace0", "C") + "]}",
       R"({"background_uris":["/n0","/n1"],"workspace":[)" + F("/n0", "workspace0", "N") + "," +
           F("/n1", "workspace1", "M") + "]}"},
      {"greeter unchanged here keeps the cloud's file at the local URI",
       R"({"greeter":)" + F("/l/g", "greeter", "G") + "}",
       R"({"greeter":)" + F("/k/g", "greeter", "G") + "}",
       R"({"greeter_background":"/c/h","greeter":)" + F("/c/h", "greeter", "H") + "}",
       R"({"greeter_background":"/c/h","greeter":)" + F("/l/g", "greeter", "H") + "}"},
      {"greeter changed here wins", R"({"greeter":)" + F("/l/n", "greeter", "N") + "}",
       R"({"greeter":)" + F("/k/g", "greeter", "G") + "}",
       R"({"greeter":)" + F("/c/h", "greeter", "H") + "}",
       R"({"greeter":)" + F("/l/n", "greeter", "N") + "}"},
      {"greeter new here also sets the greeter background",
       R"({"greeter":)" + F("/l/n", "greeter", "N") + "}", R"({})",
       R"({"greeter_background":"/c/h","greeter":)" + F("/c/h", "greeter", "H") + "}",
       R"({"greeter_background":"/l/n","greeter":)" + F("/l/n", "greeter", "N") + "}"},
      {"cloud without greeter takes the unchanged local one",
       R"({"greeter":)" + F("/l/g", "greeter", "G") + "}",
       R"({"greeter":)" + F("/k/g", "greeter", "G") + "}", R"({})",
       R"({"greeter":)" + F("/l/g", "greeter", "G") + "}"},
      {"no local greeter changes nothing", R"({})",
       R"({"greeter":)" + F("/k/g", "greeter", "G") + "}",
       R"({"greeter":)" + F("/c/h", "greeter", "H") + "}",
       R"({"greeter":)" + F("/c/h", "greeter", "H") + "}"},
      {"wallpapers travel with their URIs",
       R"({"version":"2.0","wallpaper_uris":{"k":"/l"},"wallpaper":{"k":)" + F("/l", "k", "L") +
           "}}",
       R"({"version":"2.0","wallpaper_uris":{"k":"/o"}})",
       R"({"version":"1.0","wallpaper_uris":{"j":"/c"},"wallpaper":{"j":)" + F("/c", "j", "C") +
           "}}",
       R"({"version":"2.0","wallpaper_uris":{"k":"/l"},"wallpaper":{"k":)" + F("/l", "k", "L") +
           "}}"},
      {"unchanged wallpapers and slide shows keep the cloud's",
       R"({"slide_show":"s","slide_show_config":{"a":"1"},"wallpaper_uris":{"k":"/l"}})",
       R"({"slide_show":"s","slide_show_config":{"a":"1"},"wallpaper_uris":{"k":"/l"}})",
       R"({"slide_show":"t","slide_show_config":{"a":"2"},"wallpaper_uris":{"j":"/c"}})",
       R"({"slide_show":"t","slide_show_config":{"a":"2"},"wallpaper_uris":{"j":"/c"}})"},
      {"slide shows changed here win", R"({"slide_show":"","slide_show_config":{}})",
       R"({"slide_show":"s","slide_show_config":{"a":"1"}})",
       R"({"slide_show":"t","slide_show_config":{"a":"2"}})",
       R"({"slide_show":"","slide_show_config":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data local = Decode(c.local), cache = Decode(c.cache), cloud = Decode(c.cloud);
    cloud.Merge(local, cache);
    EXPECT_EQ(cloud.Marshal(), Decode(c.merged).Marshal());
  }
}

// Downloads land only inside the fallback directory, as regular files of
// mode 0600, whatever the URI says.
TEST(BackgroundWrite, OnlyInsideTheFallbackDirectory) {
  test::TempDir home;
  Data proto(home.path());
  const std::string fallback = proto.FallbackDir();
  struct Case {
    std::string name, uri, file;
  };
  const std::vector<Case> cases = {
      {"a path elsewhere", "file://" + home.path() + "/.config/autostart/x.desktop", "x.desktop"},
      {"a path climbing out", "file:///a/../../" + home.path() + "/.ssh/authorized_keys",
       "authorized_keys"},
      {"a hidden name", "file:///tmp/.profile", "profile"},
      {"a directory", "file:///tmp/..", ""},
      {"a short URI", "a.jpg", ""},
      {"a read-only directory", "file:///proc/w.jpg", "w.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = kPng + c.name;
    auto uri = writeBackground(content, c.uri, fallback);
    ASSERT_TRUE(uri) << uri.error().Text();
    const std::string name = c.file.empty() ? MD5Hex(content) : c.file;
    EXPECT_EQ(*uri, "file://" + fallback + "/" + name);
    EXPECT_EQ(test::ReadFile(fallback + "/" + name), content);
    EXPECT_TRUE(S_ISREG(ModeOf(fallback + "/" + name)));
    EXPECT_EQ(ModeOf(fallback + "/" + name) & 0777, 0600u);
  }
  // Nothing else appeared below HOME: the fallback directory holds it all.
  EXPECT_EQ(ListDir(home.path()).value(), std::vector<std::string>{".config"});
  EXPECT_EQ(ListDir(home.path() + "/.config").value(), std::vector<std::string>{"orrery"});

  // A name that holds the same content is reused; one that holds something
  // else, or a link, is left alone and the file goes beside it.
  const std::string same =
      *writeBackground(kPng + "a directory", "/x/" + MD5Hex(kPng + "a directory"), fallback);
  EXPECT_EQ(same, "file://" + fallback + "/" + MD5Hex(kPng + "a directory"));
  const std::string other = kPng + "other";
  auto beside = writeBackground(other, "file:///q/x.desktop", fallback);
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, "file://" + fallback + "/" + MD5Hex(other) + "-x.desktop");
  EXPECT_EQ(test::ReadFile(fallback + "/x.desktop"), kPng + "a path elsewhere");

  const std::string victim = home.Write("victim", "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (fallback + "/link.png").c_str()), 0);
  auto not_through = writeBackground(other, "/any/link.png", fallback);
  ASSERT_TRUE(not_through);
  EXPECT_EQ(*not_through, "file://" + fallback + "/" + MD5Hex(other) + "-link.png");
  EXPECT_EQ(test::ReadFile(victim), "keep");
  EXPECT_TRUE(S_ISLNK(ModeOf(fallback + "/link.png")));

  // A fallback directory that cannot be made is an error.
  home.Write("file", "x");
  EXPECT_FALSE(writeBackground(other, "/a.png", home.path() + "/file/sub"));
}

TEST(BackgroundExist, TakesALocalFileOnlyByItsContent) {
  test::TempDir home;
  const std::string fallback = Data(home.path()).FallbackDir();
  const std::string at_uri = home.Write("pics/a.png", kPng + "a");
  const std::string in_fallback =
      home.Write(".config/orrery/lux-daemon/appearance/custom-wallpapers/b.png", kPng + "b");
  const std::string renamed = home.Write(
      ".config/orrery/lux-daemon/appearance/custom-wallpapers/" + MD5Hex(kPng + "c") + "-c.png",
      kPng + "c");
  const std::string key = home.Write(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
  struct Case {
    std::string name, uri, md5;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"at the URI", "file://" + at_uri, MD5Hex(kPng + "a"), at_uri},
      {"at the URI with other content", "file://" + at_uri, MD5Hex(kPng + "z"), std::nullopt},
      {"in the fallback directory", "file:///elsewhere/b.png", MD5Hex(kPng + "b"), in_fallback},
      {"beside a taken name", "file:///elsewhere/c.png", MD5Hex(kPng + "c"), renamed},
      {"nowhere", "file:///elsewhere/d.png", MD5Hex(kPng + "d"), std::nullopt},
      {"a private key named with a wrong md5", "file://" + key, "0123", std::nullopt},
      {"a directory", "file://" + home.path(), MD5Hex(""), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkFileExist(c.uri, c.md5, fallback), c.found) << c.name;
  }
}

TEST(BackgroundSize, TenMebibytesAtMost) {
  test::TempDir dir;
  const std::string exact = dir.path() + "/exact";
  const std::string over = dir.path() + "/over";
  {
    std::string content(kMaxFileSize, 'x');
    ASSERT_TRUE(WriteFileAtomic(exact, content));
    content.push_back('x');
    ASSERT_TRUE(WriteFileAtomic(over, content));
  }
  EXPECT_TRUE(checkFileSize(exact));
  auto r = checkFileSize(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "file is too large: " + over);
  EXPECT_FALSE(checkFileSize(dir.path() + "/missing"));
  EXPECT_TRUE(ReadRegularFile(exact, kMaxFileSize));
  EXPECT_FALSE(ReadRegularFile(over, kMaxFileSize));
  EXPECT_EQ(ReadRegularFile(dir.path(), kMaxFileSize).error().Text(),
            "not a regular file: " + dir.path());
}

}  // namespace
}  // namespace orrery::modules::background
