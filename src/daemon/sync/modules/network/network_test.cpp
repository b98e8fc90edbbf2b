// The network module: connection lists, their comparison, the three-way
// merge and the first-sync step.
#include "sync/modules/network/network.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"

namespace orrery::modules::network {
namespace {

// A connection in JSON; contents "null" for absent ones.
std::string C(const std::string& type, const std::string& file, const std::string& contents) {
  // Type and file name go in unescaped, so the cases must use names without quotes or backslashes.
  std::string out = R"({"type":")" + type + R"(","filename":")" + file + R"(","contents":)";
  out += contents == "null" ? "null" : "\"" + Base64Encode(contents) + "\"";
  return out + "}";
}

// Writes compact JSON with keys in the order of Fields(), so that a test can compare its result
// with Marshal's output as plain text.
std::string Doc(const std::vector<std::string>& connections, const std::string& version = "1") {
  std::string out = R"({"version":")" + version + R"(","connections":[)";
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (i != 0) out += ',';
    out += connections[i];
  }
  return out + "]}";
}

Data Decode(const std::string& doc) {
  Data d;
  auto r = d.Unmarshal(doc);
  // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void. After a
  // failure the caller still gets the partly filled record.
  EXPECT_TRUE(r) << doc << ": " << (r ? "" : r.error().Text());
  return d;
}

TEST(Network, ContentsTravelAsBase64) {
  // The three connections cover contents with bytes, empty contents and absent contents; the last
  // two must stay distinct through decoding and encoding.
  const std::string doc =
      R"({"version":"1","connections":[{"type":"wireless","filename":"home",)"
      R"("contents":"W3dpZmldCnNzaWQ9aG9tZQo="},{"type":"vpn","filename":"x","contents":""},)"
      R"({"type":"vpn","filename":"y","contents":null}]})";
  Data d = Decode(doc);
  // Stops the test here on a wrong count, as at() below would throw.
  ASSERT_EQ(d.Connections.Size(), 3u);
  EXPECT_EQ(d.Connections->at(0).Contents.data, "[wifi]\nssid=home\n");
  EXPECT_EQ(d.Connections->at(1).Contents.data, "");
  EXPECT_FALSE(d.Connections->at(2).Contents.data.has_value());
  EXPECT_EQ(d.Marshal(), doc);
  // A missing connections key leaves the list absent, and encoding writes each described field, so
  // null appears in the output.
  EXPECT_EQ(Decode(R"({"version":"1"})").Marshal(), R"({"version":"1","connections":null})");

  Data bad;
  // Spaces and the exclamation mark are outside the Base64 alphabet. The next document fails for
  // another reason: an object stands where a list is expected.
  EXPECT_FALSE(bad.Unmarshal(R"({"connections":[{"contents":"not base64!"}]})"));
  EXPECT_FALSE(bad.Unmarshal(R"({"connections":{"type":"x"}})"));
}

TEST(Network, ListGetAndDelete) {
  // Two entries share wifi/a, while vpn/a and wifi/b each match only half of that identity and
  // must not be taken for it.
  Data d = Decode(
      Doc({C("wifi", "a", "1"), C("vpn", "a", "2"), C("wifi", "a", "3"), C("wifi", "b", "4")}));
  ASSERT_NE(d.Connections.Get("wifi", "a"), nullptr);
  // Contents 1 comes before 3, so the first duplicate is the one returned.
  EXPECT_EQ(d.Connections.Get("wifi", "a")->Contents.data, "1");
  EXPECT_EQ(d.Connections.Get("wired", "a"), nullptr);
  // Removes the entries with contents 1 and 3 together; 2 and 4 stay in their order.
  ConnectionList rest = d.Connections.Delete("wifi", "a");
  ASSERT_EQ(rest.Size(), 2u);
  EXPECT_EQ(rest->at(0).Type, "vpn");
  EXPECT_EQ(rest->at(1).Filename, "b");
  EXPECT_EQ(d.Connections.Size(), 4u);  // a new list; the old one stays
}

TEST(Network, EqualIgnoresOrderAndVersion) {
  struct Case {
    std::string name;
    std::string a, b;
    bool equal;
  };
  // The first case differs in both order and version, yet must be equal. The last one pairs an
  // absent list with an empty one: both have size 0, which is enough for Equal, although they
  // encode differently.
  const std::vector<Case> cases = {
      {"same in another order", Doc({C("w", "a", "1"), C("w", "b", "2")}, "1"),
       Doc({C("w", "b", "2"), C("w", "a", "1")}, "2"), true},
      {"different length", Doc({C("w", "a", "1")}), Doc({C("w", "a", "1"), C("w", "b", "2")}),
       false},
      {"another identity", Doc({C("w", "a", "1")}), Doc({C("v", "a", "1")}), false},
      {"other contents", Doc({C("w", "a", "1")}), Doc({C("w", "a", "2")}), false},
      {"absent contents are not empty", Doc({C("w", "a", "null")}), Doc({C("w", "a", "")}), false},
      {"no list and an empty list", R"({})", Doc({}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data a = Decode(c.a), b = Decode(c.b);
    EXPECT_EQ(a.Equal(b), c.equal);
    // Equal walks the list of its argument and looks up in its own, so the reverse call exercises
    // the other direction.
    EXPECT_EQ(b.Equal(a), c.equal);
  }
  // The failing connection is named on standard error without its file
  // name, which may carry a network's name.
  Data a = Decode(Doc({C("wifi", "HomeNetwork", "1")}));
  Data b = Decode(Doc({C("wifi", "HomeNetwork", "2")}));
  // Capture starts after the loop above, whose unequal cases also write to standard error and
  // would spoil the prefix check.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(a.Equal(b));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::StartsWith("[Network] not equal: wifi "));
  EXPECT_THAT(err, testing::Not(testing::HasSubstr("HomeNetwork")));
}

TEST(Network, MergeTakesWhatChangedHere) {
  struct Case {
    std::string name;
    std::vector<std::string> local, cache, cloud, merged;
  };
  // In the first cases the contents tell their source: L local, K cache, C cloud. In the deletion
  // case the cache knows w/a and local does not, so both w/a entries (1 and x) leave the cloud
  // while v/a, another type, stays. In the last case absent contents in the cache differ from
  // empty ones in local, so the empty ones replace C.
  const std::vector<Case> cases = {
      {"changed here, a third content in the cloud",
       {C("w", "a", "L")},
       {C("w", "a", "K")},
       {C("w", "a", "C")},
       {C("w", "a", "L")}},
      {"unchanged here keeps the cloud's content",
       {C("w", "a", "K")},
       {C("w", "a", "K")},
       {C("w", "a", "C")},
       {C("w", "a", "C")}},
      {"deleted here goes with its duplicates",
       {C("w", "b", "2")},
       {C("w", "a", "1"), C("w", "b", "2")},
       {C("w", "a", "1"), C("w", "b", "2"), C("w", "a", "x"), C("v", "a", "1")},
       {C("w", "b", "2"), C("v", "a", "1")}},
      {"new here is appended",
       {C("w", "a", "1"), C("w", "n", "9")},
       {C("w", "a", "1")},
       {C("w", "a", "1"), C("w", "b", "2")},
       {C("w", "a", "1"), C("w", "b", "2"), C("w", "n", "9")}},
      {"changed here lands in the first duplicate",
       {C("w", "a", "L")},
       {C("w", "a", "K")},
       {C("w", "a", "1"), C("w", "a", "2")},
       {C("w", "a", "L"), C("w", "a", "2")}},
      {"contents emptied here",
       {C("w", "a", "")},
       {C("w", "a", "null")},
       {C("w", "a", "C")},
       {C("w", "a", "")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each record gets its own version letter, so the expected C below shows that merging leaves
    // the cloud's version alone.
    Data local = Decode(Doc(c.local, "L")), cache = Decode(Doc(c.cache, "K"));
    Data cloud = Decode(Doc(c.cloud, "C"));
    cloud.Merge(local, cache);
    EXPECT_EQ(cloud.Marshal(), Doc(c.merged, "C"));
  }
}

TEST(Network, FirstSyncAddsWhatOnlyThisMachineHas) {
  struct Case {
    std::string name;
    std::string cloud, local;
    bool changed;
    std::string result;
  };
  // In the first case B exists on both sides and keeps the cloud's contents, while C is new and
  // goes to the end. Differing contents alone are no change, as "nothing new here" shows with a
  // against b. In the last case the cloud's absent list takes local's empty one, so the result
  // encodes [] instead of null and the call reports true.
  const std::vector<Case> cases = {
      {"local connections missing from the cloud are appended",
       Doc({C("w", "A", "a"), C("w", "B", "cloud")}), Doc({C("w", "B", "local"), C("w", "C", "c")}),
       true, Doc({C("w", "A", "a"), C("w", "B", "cloud"), C("w", "C", "c")})},
      {"empty local list changes nothing", Doc({C("w", "A", "a")}), Doc({}), false,
       Doc({C("w", "A", "a")})},
      {"nothing new here", Doc({C("w", "A", "a")}), Doc({C("w", "A", "b")}), false,
       Doc({C("w", "A", "a")})},
      {"cloud without connections takes the local list", Doc({}), Doc({C("w", "A", "a")}), true,
       Doc({C("w", "A", "a")})},
      {"even when both are empty", R"({"version":"1"})", Doc({}), true, Doc({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data cloud = Decode(c.cloud);
    // Changes cloud in place, so the encoding checked next is the state after the step.
    EXPECT_EQ(workaroundNetwork(cloud, Decode(c.local)), c.changed);
    EXPECT_EQ(cloud.Marshal(), c.result);
  }
}

}  // namespace
}  // namespace orrery::modules::network
