// The plain module records: decoding, encoding, Equal and Merge, one table
// per behaviour across the family.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/modules/appearance/appearance.h"
#include "sync/modules/audio/audio.h"
#include "sync/modules/dock/dock.h"
#include "sync/modules/launcher/launcher.h"
#include "sync/modules/modules.h"
#include "sync/modules/peripherals/peripherals.h"
#include "sync/modules/power/power.h"
#include "sync/modules/screenedge/screenedge.h"
#include "sync/modules/screensaver/screensaver.h"
#include "sync/modules/updater/updater.h"

namespace orrery::modules {
namespace {

using model::DataIFC;

// Looks up a module prototype by name in one list that the tests share. An unknown name is
// reported with EXPECT, which does not stop the test, so the null pointer is still returned and a
// caller that dereferences it straight away goes down right after the message.
std::shared_ptr<DataIFC> Proto(std::string_view name) {
  // Built on the first call and kept for the rest of the run. The prototypes are therefore shared
  // between tests, which work on fresh records from Model() and must leave the prototypes
  // themselves unchanged.
  static const model::DataIFCList all = NewModulePrototypes("/nonexistent-home");
  auto p = all.Get(name);
  EXPECT_NE(p, nullptr) << name;
  return p;
}

// Makes a new record of the module and fills it from doc. A failed decode marks the test as failed
// but the record is still returned, holding whatever was read, so the comparisons that follow
// still run and add their own output.
std::unique_ptr<DataIFC> Decode(std::string_view module, std::string_view doc) {
  auto rec = Proto(module)->Model();
  auto r = rec->Unmarshal(doc);
  // The conditional keeps error() from being asked of a result that succeeded.
  EXPECT_TRUE(r) << module << ": " << doc << ": " << (r ? "" : r.error().Text());
  return rec;
}

// The names are compared as one ordered vector, so a module that is added, dropped or moved in
// NewModulePrototypes fails here even when every lookup by name still works.
TEST(PlainModules, NamesAndPrototypesInManagerOrder) {
  std::vector<std::string> names;
  // The list is a temporary that lives only as long as the loop, so the names are copied into
  // strings of their own.
  for (const auto& p : NewModulePrototypes("/h")) names.emplace_back(p->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"appearance", "background", "dock", "launcher",
                                             "network", "peripherals", "power", "screen_edge",
                                             "screensaver", "audio", "updater"}));
  // Model gives a fresh record of the module's own type; ToIFC accepts only
  // such records.
  auto dock = Proto("dock")->Model();
  auto launcher = Proto("launcher")->Model();
  EXPECT_EQ(dock->Name(), "dock");
  // The comparison is by address: ToIFC has to hand back the very record it was given, not a
  // converted copy.
  EXPECT_EQ(Proto("dock")->ToIFC(*dock), dock.get());
  EXPECT_EQ(Proto("dock")->ToIFC(*launcher), nullptr);
  // Records of another module are never equal and merge nothing.
  EXPECT_FALSE(dock->Equal(*launcher));
  // Merge changes the record it is called on, so the encoding is taken first as the value to
  // compare with afterwards.
  auto before = dock->Marshal();
  dock->Merge(*launcher, *launcher);
  EXPECT_EQ(dock->Marshal(), before);
  // GenCache of a plain module is the record itself.
  EXPECT_EQ(&dock->GenCache(*launcher), dock.get());
}

// Appending under a name already in the list leaves the list as it was: three appends with "dock"
// twice give two entries, and the lookup still finds the first record.
TEST(PlainModules, DataIFCListKeepsTheFirstOfAName) {
  model::DataIFCList list;
  // Kept in a pointer of its own so that the entry found later can be compared by address; two
  // fresh dock records have the same content and could not be told apart by value.
  auto first = std::shared_ptr<DataIFC>(Proto("dock")->Model());
  list.Append("dock", first).Append("power", Proto("power")->Model());
  list.Append("dock", Proto("dock")->Model());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.Get("dock"), first);
  // A name that was never appended gives a null pointer, which is what Proto checks for.
  EXPECT_EQ(list.Get("audio"), nullptr);
}

// Documents as a settings daemon writes them, and the record's own encoding:
// keys in record order, absent values empty, numbers re-encoded the way the
// reference encoder writes them, unknown keys kept after them in key order.
TEST(PlainModules, DecodeAndEncode) {
  struct Case {
    std::string module, doc, encoded;
  };
  // Numbers in free-form values come out as a double would: 12345678901234567890 keeps 17 digits
  // and is padded to 12345678901234567000, 1.0 becomes 1, and 1e21 becomes 1e+21 while 1e-7 stays.
  // Typed integers keep their full range, up to 4294967295 for icon_size and down to
  // -9223372036854775808 for battery_delay. Keys match regardless of case, so "ICON_SIZE" fills
  // icon_size. A document that is just null is accepted and leaves the defaults. Absent lists,
  // maps and sub-records are written as null, absent strings as "".
  const std::vector<Case> cases = {
      {"dock",
       R"({"plugins":{"clock":{"24h":true,"size":1.0,"big":12345678901234567890,"tiny":1e-7,)"
       R"("n":null,"list":[1,"a<b"]},"off":null},"position":"bottom","icon_size":48,)"
       R"("docked_apps":["a.desktop","b&c"],"unknown":{"x":[1]},"version":"1.0"})",
       R"({"version":"1.0","icon_size":48,"window_size_efficient":0,"window_size_fashion":0,)"
       R"("display_mode":"","hide_mode":"","position":"bottom",)"
       R"("docked_apps":["a.desktop","b\u0026c"],)"
       R"("plugins":{"clock":{"24h":true,"big":12345678901234567000,"list":[1,"a\u003cb"],)"
       R"("n":null,"size":1,"tiny":1e-7},"off":null},"unknown":{"x":[1]}})"},
      {"dock", R"({"Position":"left","ICON_SIZE":4294967295})",
       R"({"version":"","icon_size":4294967295,"window_size_efficient":0,"window_size_fashion":0,)"
       R"("display_mode":"","hide_mode":"","position":"left","docked_apps":null,"plugins":null})"},
      {"dock", "null",
       R"({"version":"","icon_size":0,"window_size_efficient":0,"window_size_fashion":0,)"
       R"("display_mode":"","hide_mode":"","position":"","docked_apps":null,"plugins":null})"},
      {"appearance", R"({"font_size":10.50,"gtk":"light","version":"1.0"})",
       R"({"font_size":10.5,"gtk":"light","icon":"","cursor":"","font_standard":"",)"
       R"("font_monospace":"","version":"1.0"})"},
      {"appearance", R"({"font_size":1e21})",
       R"({"font_size":1e+21,"gtk":"","icon":"","cursor":"","font_standard":"",)"
       R"("font_monospace":"","version":""})"},
      {"audio",
       R"({"version":"1","soundeffect":{"enabled":true,"x_orrery_app_sent_to_desktop":true}})",
       R"({"version":"1","soundeffect":{"enabled":true,"audio_volume_change":false,)"
       R"("camera_shutter":false,"complete_copy":false,"complete_print":false,)"
       R"("desktop_login":false,"desktop_logout":false,"device_added":false,)"
       R"("device_removed":false,"dialog_error_critical":false,"dialog_error":false,)"
       R"("dialog_error_serious":false,"message":false,"power_plug":false,"power_unplug":false,)"
       R"("power_unplug_battery_low":false,"screen_capture_complete":false,)"
       R"("screen_capture":false,"suspend_resume":false,"system_shutdown":false,)"
       R"("trash_empty":false,"x_orrery_app_sent_to_desktop":true}})"},
      {"audio", R"({"version":"1"})", R"({"version":"1","soundeffect":null})"},
      {"launcher", R"({"fullscreen":true,"display_mode":"category"})",
       R"({"version":"","display_mode":"category","fullscreen":true})"},
      {"peripherals", R"({"touchpad":{"natural_scroll":true}})",
       R"({"version":"","mouse":null,"touchpad":{"natural_scroll":true}})"},
      {"power", R"({"sleep_lock":true})",
       R"({"version":"","screen_black_lock":false,"sleep_lock":true})"},
      {"screen_edge", R"({"right_top":"launcher","left_top":"\u2028"})",
       R"({"version":"","left_bottom":"","left_top":"\u2028","right_bottom":"",)"
       R"("right_top":"launcher"})"},
      {"screensaver",
       R"({"battery_delay":-9223372036854775808,"line_power_delay":600,"current":"flow"})",
       R"({"version":"","battery_delay":-9223372036854775808,"line_power_delay":600,)"
       R"("lock_screen_at_awake":false,"current":"flow"})"},
      {"updater", R"({"auto_clean":true,"source_check_enabled":true})",
       R"({"version":"","auto_clean":true,"auto_check_updates":false,)"
       R"("auto_download_updates":false,"smart_mirror_enabled":false,"source_check_enabled":true})"},
      // Invalid UTF-8 inside a string reads as U+FFFD.
      {"launcher", "{\"display_mode\":\"a\xff\"}",
       "{\"version\":\"\",\"display_mode\":\"a\xEF\xBF\xBD\",\"fullscreen\":false}"},
  };
  // Each case makes two trips: document to record to text, then that text to a second record and
  // to text again.
  for (const auto& c : cases) {
    auto rec = Decode(c.module, c.doc);
    EXPECT_EQ(rec->Marshal(), c.encoded) << c.module << ": " << c.doc;
    // The encoding reads back as the same record and encodes the same.
    auto again = Decode(c.module, rec->Marshal());
    EXPECT_TRUE(again->Equal(*rec)) << c.encoded;
    // Equal alone would miss a change in key order or in the way a number is written. For example
    // 1e21 turns into 1e+21 on the first trip and must stay 1e+21 on the second.
    EXPECT_EQ(again->Marshal(), c.encoded);
  }
}

// Messages follow the wording of Go's JSON decoder and are compared whole. They carry the path of
// the member, nested ones included, as in Data.soundeffect.message, and the type name comes from
// kTypeName for records and sub-records.
TEST(PlainModules, DecodeErrorsNameTheField) {
  struct Case {
    // An empty error means that the document must be refused but the wording is left open.
    std::string module, doc, error;
  };
  // The integer cases sit one step past the limits: -1 and 4294967296 for uint32,
  // 9223372036854775808 for int64. 1e3 is a whole number in value but is still refused for an
  // integer field, and is reported as 1000.0. A number in the wrong kind of field is reported
  // without its digits. A bad list element is reported under the list's key with the element's
  // type. In the last case 10000 arrays inside three objects make 10003 levels; the brackets
  // balance, so depth is the only reason to refuse it.
  const std::vector<Case> cases = {
      {"dock", R"({"icon_size":-1})",
       "json: cannot unmarshal number -1 into Go struct field Data.icon_size of type uint32"},
      {"dock", R"({"icon_size":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Data.icon_size of type "
       "uint32"},
      {"dock", R"({"icon_size":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Data.icon_size of type uint32"},
      {"dock", R"({"docked_apps":"a"})",
       "json: cannot unmarshal string into Go struct field Data.docked_apps of type []string"},
      {"dock", R"({"docked_apps":[1]})",
       "json: cannot unmarshal number into Go struct field Data.docked_apps of type string"},
      {"dock", R"({"plugins":{"a":[]}})",
       "json: cannot unmarshal array into Go struct field Data.plugins of type "
       "map[string]interface {}"},
      {"screensaver", R"({"battery_delay":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "Data.battery_delay of type int64"},
      {"screensaver", R"({"line_power_delay":1e3})",
       "json: cannot unmarshal number 1000.0 into Go struct field Data.line_power_delay of type "
       "int64"},
      {"power", R"({"sleep_lock":"true"})",
       "json: cannot unmarshal string into Go struct field Data.sleep_lock of type bool"},
      {"audio", R"({"soundeffect":{"message":1}})",
       "json: cannot unmarshal number into Go struct field Data.soundeffect.message of type bool"},
      {"audio", R"({"soundeffect":[]})",
       "json: cannot unmarshal array into Go struct field Data.soundeffect of type "
       "audio.soundEffect"},
      {"launcher", R"([])", "json: cannot unmarshal array into Go value of type launcher.Data"},
      {"appearance", R"({"font_size":1e400})", ""},
      {"appearance", R"({"gtk":"a"} x)", ""},
      {"appearance", "", ""},
      {"dock",
       R"({"plugins":{"a":{"b":)" + std::string(10000, '[') + std::string(10000, ']') + "}}}",
       "exceeded max depth"},
  };
  for (const auto& c : cases) {
    // Decode is not used here because it would count the expected failure as a test failure.
    auto rec = Proto(c.module)->Model();
    auto r = rec->Unmarshal(c.doc);
    // This has to be an ASSERT: the next step reads r.error(), which needs a result that failed.
    ASSERT_FALSE(r) << c.module << ": " << c.doc;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.doc;
    }
  }
  // A wrong member does not stop the others from decoding.
  auto rec = Proto("power")->Model();
  ASSERT_FALSE(rec->Unmarshal(R"({"screen_black_lock":1,"sleep_lock":true})"));
  // The refused member keeps its default, false, while sleep_lock after it was read as true. A
  // record whose Unmarshal failed is thus partly filled, not empty, and callers must look at the
  // result before they use it.
  EXPECT_EQ(rec->Marshal(), R"({"version":"","screen_black_lock":false,"sleep_lock":true})");
}

// Equality is judged on decoded values, not on the text: the way a number is written does not
// count, but its type, the order of a list and the version do.
TEST(PlainModules, EqualIsDeepAndIncludesVersion) {
  struct Case {
    std::string module, a, b;
    bool equal;
  };
  // Absent and empty are told apart where the record can hold both: a null docked_apps equals a
  // missing one but not [], and a missing soundeffect differs from {}. A plain bool has no such
  // third state, so "message":false equals a soundeffect without message. In free-form values 1
  // equals 1.0 but not the string "1", and null differs from {}. The same rules reach into nested
  // lists and objects, as the "v" and "w" case shows.
  const std::vector<Case> cases = {
      {"dock", R"({"version":"1.0","position":"left"})", R"({"version":"2.0","position":"left"})",
       false},
      {"dock", R"({"position":"left","unknown":1})", R"({"position":"left"})", false},
      {"dock", R"({"position":"left","unknown":1})", R"({"position":"left","unknown":1.0})", true},
      {"dock", R"({})", R"({"docked_apps":[]})", false},
      {"dock", R"({"docked_apps":null})", R"({})", true},
      {"dock", R"({"docked_apps":["a","b"]})", R"({"docked_apps":["b","a"]})", false},
      {"dock", R"({"plugins":{}})", R"({})", false},
      {"dock", R"({"plugins":{"p":null}})", R"({"plugins":{"p":{}}})", false},
      {"dock", R"({"plugins":{"p":{"s":1}}})", R"({"plugins":{"p":{"s":1.0}}})", true},
      {"dock", R"({"plugins":{"p":{"s":[1,{"k":"v"}]}}})",
       R"({"plugins":{"p":{"s":[1,{"k":"w"}]}}})", false},
      {"dock", R"({"plugins":{"p":{"s":1}}})", R"({"plugins":{"p":{"s":"1"}}})", false},
      {"appearance", R"({"font_size":10})", R"({"font_size":10.0})", true},
      {"appearance", R"({"font_size":10})", R"({"font_size":10.5})", false},
      {"audio", R"({"soundeffect":{}})", R"({})", false},
      {"audio", R"({"soundeffect":{"message":false}})", R"({"soundeffect":{}})", true},
      {"audio", R"({"soundeffect":{"message":true}})", R"({"soundeffect":{}})", false},
      {"peripherals", R"({"mouse":{"natural_scroll":true}})",
       R"({"mouse":{"natural_scroll":true}})", true},
      {"peripherals", R"({"mouse":{}})", R"({"touchpad":{}})", false},
      {"screensaver", R"({"battery_delay":300})", R"({"battery_delay":301})", false},
      {"updater", R"({"version":"1"})", R"({"version":"1"})", true},
  };
  for (const auto& c : cases) {
    auto a = Decode(c.module, c.a);
    auto b = Decode(c.module, c.b);
    EXPECT_EQ(a->Equal(*b), c.equal) << c.module << ": " << c.a << " vs " << c.b;
    // Asked both ways round, because a comparison that walks only its own members would miss one
    // that only the other side has, such as "unknown":1 in the second case.
    EXPECT_EQ(b->Equal(*a), c.equal) << c.module << ": " << c.b << " vs " << c.a;
  }
}

// Three-way merge into the cloud record: what changed here since the cache
// wins; what did not keeps the cloud's value, however it differs.
TEST(PlainModules, MergeCopiesLocalChangesOnly) {
  // The first three documents are the inputs of the merge, and merged is what the cloud record
  // must hold afterwards. Members left out of a document take their defaults.
  struct Case {
    std::string name, module, local, cache, cloud, merged;
  };
  // Lists and plugin maps count as one value: with local {"p":{"a":1}} against cache
  // {"p":{"a":2}}, the cloud loses its own b and q. Sub-records are merged flag by flag instead,
  // so message can come from here while trash_empty stays the cloud's. The version is never
  // carried over: it is L here and K in the cache, yet the cloud keeps C, while icon_size goes
  // from 48 to 40 and hide_mode stays "smart". A mouse the cloud lacks is taken even though local
  // and cache agree on it.
  const std::vector<Case> cases = {
      {"dock position unchanged here keeps the cloud's", "dock", R"({"position":"bottom"})",
       R"({"position":"bottom"})", R"({"position":"left"})", R"({"position":"left"})"},
      {"dock position changed here wins", "dock", R"({"position":"top"})",
       R"({"position":"bottom"})", R"({"position":"left"})", R"({"position":"top"})"},
      {"reordered list replaces the cloud's whole", "dock", R"({"docked_apps":["b","a"]})",
       R"({"docked_apps":["a","b"]})", R"({"docked_apps":["a","b","c"]})",
       R"({"docked_apps":["b","a"]})"},
      {"list emptied here", "dock", R"({"docked_apps":[]})", R"({"docked_apps":["a"]})",
       R"({"docked_apps":["a","c"]})", R"({"docked_apps":[]})"},
      {"plugins replaced whole", "dock", R"({"plugins":{"p":{"a":1}}})",
       R"({"plugins":{"p":{"a":2}}})", R"({"plugins":{"p":{"a":2,"b":3},"q":null}})",
       R"({"plugins":{"p":{"a":1}}})"},
      {"different settings changed on both sides", "dock",
       R"({"version":"L","icon_size":40,"hide_mode":"keep"})",
       R"({"version":"K","icon_size":48,"hide_mode":"keep"})",
       R"({"version":"C","icon_size":48,"hide_mode":"smart"})",
       R"({"version":"C","icon_size":40,"hide_mode":"smart"})"},
      {"font size unchanged here keeps the cloud's", "appearance",
       R"({"font_size":11,"gtk":"dark"})", R"({"font_size":11,"gtk":"light"})",
       R"({"font_size":14.5,"gtk":"light"})", R"({"font_size":14.5,"gtk":"dark"})"},
      {"font size changed here wins", "appearance", R"({"font_size":12})", R"({"font_size":11})",
       R"({"font_size":14.5})", R"({"font_size":12})"},
      {"launcher", "launcher", R"({"display_mode":"a","fullscreen":true})",
       R"({"display_mode":"a","fullscreen":false})", R"({"display_mode":"b","fullscreen":false})",
       R"({"display_mode":"b","fullscreen":true})"},
      {"power", "power", R"({"sleep_lock":true,"screen_black_lock":true})",
       R"({"sleep_lock":false,"screen_black_lock":true})",
       R"({"sleep_lock":false,"screen_black_lock":false})",
       R"({"sleep_lock":true,"screen_black_lock":false})"},
      {"screen edge corners one by one", "screen_edge", R"({"left_top":"x","right_top":"y"})",
       R"({"left_top":"x","right_top":"z"})",
       R"({"left_top":"w","right_top":"z","left_bottom":"v"})",
       R"({"left_top":"w","right_top":"y","left_bottom":"v"})"},
      {"screensaver", "screensaver", R"({"battery_delay":60,"current":"a"})",
       R"({"battery_delay":120,"current":"a"})", R"({"battery_delay":300,"current":"b"})",
       R"({"battery_delay":60,"current":"b"})"},
      {"updater", "updater", R"({"auto_clean":false,"smart_mirror_enabled":true})",
       R"({"auto_clean":true,"smart_mirror_enabled":true})",
       R"({"auto_clean":true,"smart_mirror_enabled":false})",
       R"({"auto_clean":false,"smart_mirror_enabled":false})"},
      {"sound effects one by one", "audio",
       R"({"soundeffect":{"message":true,"trash_empty":false}})",
       R"({"soundeffect":{"message":false,"trash_empty":false}})",
       R"({"soundeffect":{"message":false,"trash_empty":true}})",
       R"({"soundeffect":{"message":true,"trash_empty":true}})"},
      // A missing sub-record: nothing offered locally changes nothing; a
      // sub-record new here, or one the cloud lacks, is taken whole.
      {"no local sound effects", "audio", R"({})", R"({"soundeffect":{"message":true}})",
       R"({"soundeffect":{"trash_empty":true}})", R"({"soundeffect":{"trash_empty":true}})"},
      {"no cached sound effects", "audio", R"({"soundeffect":{"message":true}})", R"({})",
       R"({"soundeffect":{"trash_empty":true}})", R"({"soundeffect":{"message":true}})"},
      {"no cloud sound effects", "audio", R"({"soundeffect":{"message":true}})",
       R"({"soundeffect":{"message":true}})", R"({})", R"({"soundeffect":{"message":true}})"},
      {"touchpad alone changed here", "peripherals",
       R"({"mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":true}})",
       R"({"mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":false}})",
       R"({"mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":false}})",
       R"({"mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":true}})"},
      {"cloud without mouse", "peripherals", R"({"mouse":{"natural_scroll":false}})",
       R"({"mouse":{"natural_scroll":false}})", R"({"touchpad":{"natural_scroll":true}})",
       R"({"mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":true}})"},
      {"local without touchpad", "peripherals", R"({"mouse":{}})",
       R"({"touchpad":{"natural_scroll":true}})", R"({"touchpad":{"natural_scroll":true}})",
       R"({"mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":true}})"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to failures reported in this round, those from inside Decode included.
    SCOPED_TRACE(c.name);
    auto local = Decode(c.module, c.local);
    auto cache = Decode(c.module, c.cache);
    auto cloud = Decode(c.module, c.cloud);
    // The result is written into cloud, and the order of the arguments matters: swapped, a local
    // change would be overwritten with the old cached value.
    cloud->Merge(*local, *cache);
    // The expected document is decoded too, so the table can leave out members at their defaults
    // and need not follow the encoder's key order.
    auto want = Decode(c.module, c.merged);
    EXPECT_EQ(cloud->Marshal(), want->Marshal());
    // The texts above show which member is off when a case fails; this adds that the merged record
    // also counts as equal, which is how records are compared elsewhere in these tests.
    EXPECT_TRUE(cloud->Equal(*want));
  }
}

// Members a newer settings daemon writes that no record describes: kept
// through decode and encode, part of equality, and merged like settings.
TEST(PlainModules, UnknownMembersSurviveAMerge) {
  // This record and the cache below differ in one place only, the unknown member tint, red against
  // blue. Everything the first merge changes must come from that.
  auto local =
      Decode("power", R"({"version":"1.0","sleep_lock":true,"glow":{"on":1},"tint":"red"})");
  EXPECT_EQ(local->Marshal(), R"({"version":"1.0","screen_black_lock":false,"sleep_lock":true,)"
                              R"("glow":{"on":1},"tint":"red"})");
  auto cache =
      Decode("power", R"({"version":"1.0","sleep_lock":true,"glow":{"on":1},"tint":"blue"})");
  // The described fields agree, so only the unknown tint can make the two unequal.
  EXPECT_FALSE(local->Equal(*cache));
  EXPECT_TRUE(local->Equal(*Decode("power", local->Marshal())));
  // The cloud knows a member of its own; the local change of tint goes in,
  // the unchanged glow does not override the cloud's.
  auto cloud = Decode("power", R"({"version":"1.0","glow":{"on":2},"shade":3})");
  // Compared member by member: tint differs from the cache and is added as "red"; glow is the same
  // in both, so the cloud keeps {"on":2}; shade is known to neither and stays. sleep_lock is true
  // in both as well, so the cloud's false stands.
  cloud->Merge(*local, *cache);
  EXPECT_EQ(cloud->Marshal(), R"({"version":"1.0","screen_black_lock":false,"sleep_lock":false,)"
                              R"("glow":{"on":2},"shade":3,"tint":"red"})");
  // A member removed here goes from the cloud's record as well.
  auto removed = Decode("power", R"({"version":"1.0"})");
  // The earlier local record now plays the cache. glow and tint are in it but not in removed, so
  // both are erased from the cloud, glow even though the cloud's value was a different one. shade
  // was in neither and survives.
  cloud->Merge(*removed, *local);
  EXPECT_EQ(cloud->Marshal(),
            R"({"version":"1.0","screen_black_lock":false,"sleep_lock":false,"shade":3})");
  // A member that differs from a described key only in case is that key.
  auto upper = Decode("power", R"({"Sleep_Lock":true})");
  // The odd spelling is not kept as an unknown member beside the real one: the key appears once,
  // in its described form.
  EXPECT_EQ(upper->Marshal(), R"({"version":"","screen_black_lock":false,"sleep_lock":true})");
}

}  // namespace
}  // namespace orrery::modules
