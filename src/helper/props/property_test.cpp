/*
 * Checks the tag-driven property export, first in-process and then over a real bus. Small records
 * list their fields with chosen tags, NewProperty or a multi-interface object turns them into
 * properties, and the tests compare the answers with what the record's fields hold afterwards. The
 * bus tests run two connections on a private session bus: one exports the object, the other sends
 * the calls and collects change signals in a waiting list. Properties keep pointers into their
 * records, so a record is declared ahead of the property that serves it and is destroyed after it.
 */
#include "props/property.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "bus/owners.h"
#include "private_bus.h"

namespace orrery::helper::props {
namespace {

using namespace std::chrono_literals;

// A record of one field, declared the way each case needs.
struct OneField : Record {
  OneField(std::string field_name, bool is_public, std::optional<std::string> tag)
      : field_name_(std::move(field_name)), is_public_(is_public), tag_(std::move(tag)) {}
  std::vector<FieldInfo> Fields() override {
    // The private form carries no field pointer, yet still passes the tag on. That lets a case
    // show that a private field with a valid tag such as "emit" stays unexported.
    if (!is_public_) return {PrivateField(field_name_, tag_)};
    // The property gets the address of value, not a copy, so this record must stay in place while
    // a property made from it is in use.
    return {Field(field_name_, &value, tag_)};
  }
  bool value = false;
  std::string field_name_;
  bool is_public_;
  std::optional<std::string> tag_;
};

// A record as an owner writes one: several exported fields of several types.
struct Settings : Record {
  std::vector<FieldInfo> Fields() override {
    // The tags cover the access combinations: A and B can be written, C is const, and D asks for
    // both, where const wins and writes are refused. The private field has a writeable tag to show
    // that the tag alone exports nothing.
    return {Field("A", &A, "writeable"), Field("B", &B, "writeable,emit"), Field("C", &C, "const"),
            Field("D", &D, "writeable,const"), PrivateField("hidden", "writeable")};
  }
  bool A = false;
  // The starting values matter: tests compare against 1 and "fixed" to prove that a refused write
  // left the fields alone.
  std::int32_t B = 1;
  std::string C = "fixed";
  bool D = false;
};

// A record that takes its writes itself.
struct Delegating : Record, Changer {
  std::vector<FieldInfo> Fields() override {
    // Both fields are writeable, so a refusal seen through this record comes from an unknown name
    // or from the record's own answer, not from a read-only tag.
    return {Field("A", &A, "writeable"), Field("B", &B, "writeable")};
  }
  bus::WrapError Change(const std::vector<std::string>& names,
                        const bus::VariantMap& values) override {
    // Records the request and deliberately leaves A and B alone. If either field changes, the
    // framework must have assigned it in spite of the record handling its own writes.
    seen_names = names;
    seen_values = values;
    return answer;
  }
  bool A = false;
  bool B = false;
  std::vector<std::string> seen_names;
  bus::VariantMap seen_values;
  // What the next Change returns. Left at its default it is an empty error, which counts as
  // success.
  bus::WrapError answer;
};

// Shared setup for records that are expected to export something. It uses EXPECT because gtest's
// ASSERT macros need a function returning void; after a failure the caller gets a null pointer.
// The error text is evaluated only when the check fails, so p.error() is not touched on success.
std::shared_ptr<Property> Make(Record* r) {
  auto p = NewProperty(r);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

TEST(TagRules, EachTagGivesItsNameAccessAndEmitKind) {
  struct Case {
    std::string field;
    bool is_public;
    std::optional<std::string> tag;
    // When false, the last three members are unused, since building the property must already
    // fail.
    bool exported;
    std::string bus_name;
    std::string access;
    std::string emit;
  };
  // Order decides between competing emit options: "emit,const" gives true while "const,emit" gives
  // const. "writeable,const" is still described as readwrite, although a write to such a property
  // is refused as read-only. An unknown option such as "anything" is ignored but makes the tag
  // non-empty, which is enough to export the field.
  const Case cases[] = {
      {"On", true, std::nullopt, false, "", "", ""},
      {"On", true, "", false, "", "", ""},
      {"On", true, "-", false, "", "", ""},
      {"on", false, "emit", false, "", "", ""},
      {"On", true, "anything", true, "On", "read", "false"},
      {"On", true, "writeable", true, "On", "readwrite", "false"},
      {"On", true, "emit", true, "On", "read", "true"},
      {"On", true, "emittrue", true, "On", "read", "true"},
      {"On", true, "const", true, "On", "read", "const"},
      {"On", true, "emitconst", true, "On", "read", "const"},
      {"On", true, "invalidates", true, "On", "read", "invalidates"},
      {"On", true, "emitinvalidates", true, "On", "read", "invalidates"},
      {"On", true, "emit,const", true, "On", "read", "true"},
      {"On", true, "const,emit", true, "On", "read", "const"},
      {"On", true, "writeable,const", true, "On", "readwrite", "const"},
      {"On", true, "name:Enabled", true, "Enabled", "read", "false"},
      {"On", true, "emit,name:Enabled,writeable", true, "Enabled", "readwrite", "true"},
      {"On", true, "name:A,name:B", true, "A", "read", "false"},
      {"On", true, "name:", true, "", "read", "false"},
      {"On", true, "writeable, emit", true, "On", "readwrite",
       "false"},  // " emit" is not an option
      {"On", true, "Writeable,EMIT", true, "On", "read", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag.value_or("<no tag>") + (c.is_public ? "" : " (private)"));
    OneField record(c.field, c.is_public, c.tag);
    auto p = NewProperty(&record);
    if (!c.exported) {
      ASSERT_FALSE(p);
      // The record has just one field, so excluding it leaves nothing to export, and that is
      // reported as an error instead of an empty property.
      EXPECT_EQ(p.error().Text(), "result is empty");
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    auto descs = (*p)->Introspection();
    ASSERT_EQ(descs.size(), 1u);
    EXPECT_EQ(descs[0].name, c.bus_name);
    // The field is a bool, whose D-Bus type code is "b"; the tag has no influence on the type.
    EXPECT_EQ(descs[0].type, "b");
    EXPECT_EQ(descs[0].access, c.access);
    EXPECT_EQ(descs[0].annotations,
              (std::vector<bus::Annotation>{{bus::kEmitsChangedSignal, c.emit}}));
  }
}

TEST(TagRules, WhatDoesNotLeadToARecordIsNotAStruct) {
  // The number and the string are turned away at compile time by the type test in NewProperty. The
  // null Settings pointer has an acceptable type, so it is refused at run time, with the same
  // text.
  EXPECT_EQ(NewProperty(42).error().Text(), "interface is not struct");
  EXPECT_EQ(NewProperty(std::string("text")).error().Text(), "interface is not struct");
  EXPECT_EQ(NewProperty(static_cast<Settings*>(nullptr)).error().Text(), "interface is not struct");
}

TEST(TagRules, ALaterFieldOfTheSameNameReplacesTheEarlier) {
  struct Twice : Record {
    std::vector<FieldInfo> Fields() override {
      // Both fields claim the bus name X but differ in type. The expected single entry, the 32-bit
      // integer 7, can therefore come only from the second field; a bool would mean the first had
      // won.
      return {Field("First", &first, "name:X"), Field("Second", &second, "name:X,writeable")};
    }
    bool first = false;
    std::int32_t second = 7;
  } r;
  auto p = Make(&r);
  auto all = p->GetAll("");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (bus::VariantMap{{"X", bus::Value(std::int32_t{7})}}));
}

class PropertyTest : public ::testing::Test {
 protected:
  // Must stay ahead of p_: members are initialized in declaration order and destroyed in reverse,
  // so the property is built from a finished record and goes away first. gtest creates a fresh
  // fixture for each test, so each starts from the default values.
  Settings s_;
  std::shared_ptr<Property> p_ = Make(&s_);
};

TEST_F(PropertyTest, GetReadsTheFieldLiveAndAnswersWhateverTheInterfaceName) {
  // The field is assigned directly, without Set. Reading 41 and then 42 shows that the property
  // keeps no copy of its own.
  s_.B = 41;
  EXPECT_EQ(p_->Get("no.such.Interface", "B"), bus::Value(std::int32_t{41}));
  s_.B = 42;
  EXPECT_EQ(p_->Get("", "B"), bus::Value(std::int32_t{42}));
  // A private field is answered exactly like a name that does not exist, so its presence is not
  // revealed.
  EXPECT_EQ(p_->Get("", "hidden").error(), (bus::WrapError{kErrPropertyNotFound, ""}));
  EXPECT_EQ(p_->Get("", "Missing").error(), (bus::WrapError{kErrPropertyNotFound, ""}));
}

TEST_F(PropertyTest, SetChecksNameAccessAndType) {
  struct Case {
    std::string name;
    bus::Value value;
    std::string error;  // empty: accepted
  };
  // The refused rows come first and the accepted ones last, because the checks after the loop
  // expect A true and B 9. Types must match exactly: the integer 1 is not taken for a bool, and a
  // 64-bit 5 is refused for the 32-bit field B although the number would fit.
  const Case cases[] = {
      {"Missing", bus::Value(true), kErrPropertyNotFound},
      {"C", bus::Value("other"), kErrReadOnly},
      {"D", bus::Value(true), kErrReadOnly},  // writeable but const
      {"A", bus::Value("true"), kErrInvalidArg},
      {"A", bus::Value(std::int32_t{1}), kErrInvalidArg},
      {"B", bus::Value(std::int64_t{5}), kErrInvalidArg},
      {"A", bus::Value(true), ""},
      {"B", bus::Value(std::int32_t{9}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value.ToString());
    // Copied before each write, so a refused row is compared with the state it started from and
    // not with the defaults.
    Settings before = s_;
    auto e = p_->Set("", c.name, c.value);
    EXPECT_EQ(e.name, c.error);
    EXPECT_EQ(e.body, "");
    if (!c.error.empty()) {
      EXPECT_EQ(s_.A, before.A);
      EXPECT_EQ(s_.B, before.B);
      EXPECT_EQ(s_.C, before.C);
      EXPECT_EQ(s_.D, before.D);
    }
  }
  EXPECT_TRUE(s_.A);
  EXPECT_EQ(s_.B, 9);
}

TEST_F(PropertyTest, SetBatchChangesAllOrNothing) {
  struct Case {
    std::string what;
    std::vector<std::string> names;
    bus::VariantMap values;
    std::string error;
  };
  // In each row A comes with a valid new value and the trouble lies in another name. Code that
  // assigned while still checking would leave A true, which the loop would notice. A listed name
  // without a value is an invalid argument, whereas a name the record does not export is not
  // found.
  const Case cases[] = {
      {"second name read-only",
       {"A", "C"},
       {{"A", bus::Value(true)}, {"C", bus::Value("x")}},
       kErrReadOnly},
      {"second name const",
       {"A", "D"},
       {{"A", bus::Value(true)}, {"D", bus::Value(true)}},
       kErrReadOnly},
      {"second name unknown",
       {"A", "Z"},
       {{"A", bus::Value(true)}, {"Z", bus::Value(true)}},
       kErrPropertyNotFound},
      {"second value of the wrong type",
       {"A", "B"},
       {{"A", bus::Value(true)}, {"B", bus::Value("2")}},
       kErrInvalidArg},
      {"a name without a value", {"A", "B"}, {{"A", bus::Value(true)}}, kErrInvalidArg},
      {"no names: the map's keys, one read-only",
       {},
       {{"A", bus::Value(true)}, {"C", bus::Value("x")}},
       kErrReadOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(p_->SetBatch("", c.names, c.values).name, c.error);
    // The state is not reset between rows, so a change leaking out of one row would also fail the
    // rows after it.
    EXPECT_FALSE(s_.A);
    EXPECT_EQ(s_.B, 1);
    EXPECT_EQ(s_.C, "fixed");
  }

  // The result is an error object that tests as true when it holds an error, so EXPECT_FALSE means
  // the write was accepted.
  EXPECT_FALSE(
      p_->SetBatch("", {"A", "B"}, {{"A", bus::Value(true)}, {"B", bus::Value(std::int32_t{3})}}));
  EXPECT_TRUE(s_.A);
  EXPECT_EQ(s_.B, 3);
  // Without names every entry of the map is written.
  EXPECT_FALSE(
      p_->SetBatch("", {}, {{"A", bus::Value(false)}, {"B", bus::Value(std::int32_t{4})}}));
  EXPECT_FALSE(s_.A);
  EXPECT_EQ(s_.B, 4);
}

TEST(Changer, WritesGoToTheRecordAfterTheChecksAndFieldsStayUntouched) {
  Delegating d;
  auto p = Make(&d);
  d.answer = {"com.example.Refused", "no"};
  // A string for a bool field would be an invalid argument on a plain record. Here it reaches
  // Change unconverted, and the record's own error comes back unchanged: with a Changer, checking
  // value types is the record's job.
  EXPECT_EQ(p->Set("", "A", bus::Value("not even a bool")), d.answer);
  EXPECT_EQ(d.seen_names, std::vector<std::string>{"A"});
  EXPECT_EQ(d.seen_values, (bus::VariantMap{{"A", bus::Value("not even a bool")}}));
  EXPECT_FALSE(d.A);

  d.answer = {};
  EXPECT_FALSE(p->SetBatch("", {}, {{"B", bus::Value(true)}, {"A", bus::Value(true)}}));
  // The call gave no names and listed B before A. The record receives the map's keys in sorted
  // order, so it must not rely on the order in which the caller wrote them.
  EXPECT_EQ(d.seen_names, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(d.A);
  EXPECT_FALSE(d.B);

  // Unknown names are refused before the record is asked.
  d.seen_names.clear();
  EXPECT_EQ(p->Set("", "Z", bus::Value(true)).name, kErrPropertyNotFound);
  EXPECT_TRUE(d.seen_names.empty());
}

TEST_F(PropertyTest, TheTriggerRunsOncePerGetUnderThePropertyLockAndNeverForGetAll) {
  std::vector<std::string> calls;
  bool lock_was_held = false;
  p_->SetGetTrigger([&](const std::string& name) -> Result<> {
    calls.push_back(name);
    lock_was_held = !p_->Lock().try_lock();
    if (!lock_was_held) p_->Lock().unlock();
    // The trigger may refresh the value that is about to be read.
    s_.B = 100;
    return Fail("refresh failed");  // logged, the read goes on
  });
  auto all = p_->GetAll("");
  ASSERT_TRUE(all);
  EXPECT_TRUE(calls.empty());
  // The trigger would have set B to 100, so reading 1 here confirms that GetAll did not run it.
  // This has to come before the first Get, which does change B.
  EXPECT_EQ(all->at("B"), bus::Value(std::int32_t{1}));

  // Yields 100 although the trigger returned an error: it runs before the field is read, and its
  // failure does not fail the Get.
  EXPECT_EQ(p_->Get("", "B"), bus::Value(std::int32_t{100}));
  EXPECT_EQ(p_->Get("", "A"), bus::Value(false));
  EXPECT_EQ(calls, (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE(lock_was_held);
  // An unknown name is refused before the trigger.
  EXPECT_FALSE(p_->Get("", "Missing"));
  EXPECT_EQ(calls.size(), 2u);
}

TEST(MultiProp, DispatchesByInterfaceAndRefusesUnknownOnes) {
  Settings s;
  Delegating d;
  auto multi = NewMultiProp();
  ASSERT_TRUE(multi->Add("com.example.Settings", &s));
  ASSERT_TRUE(multi->Add("com.example.Other", &d));
  s.B = 5;
  EXPECT_EQ(multi->Get("com.example.Settings", "B"), bus::Value(std::int32_t{5}));
  // Both records export a B, one a 32-bit integer and the other a bool, so a call routed to the
  // wrong interface would give a value of the wrong type.
  EXPECT_EQ(multi->Get("com.example.Other", "B"), bus::Value(false));

  const bus::WrapError unknown{kErrUnknownInterface, "Object does not implement the interface"};
  EXPECT_EQ(multi->Get("com.example.Nothing", "B").error(), unknown);
  EXPECT_EQ(multi->GetAll("com.example.Nothing").error(), unknown);
  EXPECT_EQ(multi->Set("com.example.Nothing", "A", bus::Value(true)), unknown);
  EXPECT_EQ(multi->SetBatch("com.example.Nothing", {"A"}, {{"A", bus::Value(true)}}), unknown);

  // A failed Add stores nothing; a later Add replaces the interface.
  OneField hidden("X", true, "-");
  auto failed = multi->Add("com.example.Settings", &hidden);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "result is empty");
  EXPECT_EQ(multi->Get("com.example.Settings", "B"), bus::Value(std::int32_t{5}));
  ASSERT_TRUE(multi->Add("com.example.Settings", &d));
  // The type of the answer changes from integer to bool, which shows that the second record now
  // serves the name. The failed Add before it had left the integer in place.
  EXPECT_EQ(multi->Get("com.example.Settings", "B"), bus::Value(false));
}

// Signals seen by a second connection.
class Seen {
 public:
  void Add(const bus::Message& m) {
    std::lock_guard lock(mu_);
    msgs_.push_back(m);
    cv_.notify_all();
  }
  std::vector<bus::Message> Wait(size_t n, std::chrono::milliseconds timeout = 5s) {
    // Returns a copy of what has arrived, also when the timeout passes first, so callers must
    // check the size themselves. Asking for one message with a short timeout and expecting an
    // empty list is how a test shows that nothing was sent.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return msgs_.size() >= n; });
    return msgs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bus::Message> msgs_;
};

class PropertyOnBus : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/com/example/Obj";
  static constexpr const char* kIface = "com.example.Settings";

  void SetUp() override {
    bus_ = test::PrivateBus::Start(test::PrivateBus::Kind::kSession);
    auto server = bus::Connection::OpenAddress(bus_->Address());
    auto client = bus::Connection::OpenAddress(bus_->Address());
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use both
    // connections without checking them again.
    ASSERT_TRUE(server && client);
    server_ = *server;
    client_ = *client;
    auto slot = client_->AddMatch("type='signal',interface='org.freedesktop.DBus.Properties'",
                                  [this](const bus::Message& m) { seen_.Add(m); });
    ASSERT_TRUE(slot);
    match_ = std::move(*slot);
  }

  Result<bus::Message> CallProps(const std::string& member, std::vector<bus::Value> args) {
    // Addressed to the server's unique name, so no well-known name has to be claimed before a test
    // can call the object.
    return client_->Call(server_->UniqueName(), kPath, bus::kPropertiesInterface, member,
                         std::move(args));
  }

  // The body signature of the error that answers a Properties call, read
  // from the raw reply as it came off the wire ("" = no arguments).
  std::string ErrorSignatureOnTheWire(const std::string& member,
                                      const std::vector<bus::Value>& args) {
    // Opens a connection of its own through plain sd-bus, so the reply is examined without the
    // wrapper's error conversion. Failures are reported as text in angle brackets, which cannot
    // occur in a D-Bus signature, so the caller's comparison fails and shows the step that went
    // wrong.
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return "<no bus>";
    bus::BusPtr b(raw);
    if (sd_bus_set_address(b.get(), bus_->Address().c_str()) < 0 ||
        sd_bus_set_bus_client(b.get(), 1) < 0 || sd_bus_start(b.get()) < 0)
      return "<no connection>";
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(b.get(), &m, server_->UniqueName().c_str(), kPath,
                                       bus::kPropertiesInterface, member.c_str()) < 0)
      return "<no call>";
    bus::MessagePtr call(m);
    if (!bus::AppendValues(call.get(), args)) return "<bad arguments>";
    // Has to be passed to the send: sd-bus marks a message sent without a cookie pointer as
    // expecting no reply. It also identifies the answer later.
    std::uint64_t cookie = 0;
    // Sent without a pending-call slot, so the answer comes back out of
    // sd_bus_process untouched.
    if (sd_bus_send(b.get(), call.get(), &cookie) < 0) return "<not sent>";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      sd_bus_message* got = nullptr;
      int r = sd_bus_process(b.get(), &got);
      bus::MessagePtr reply(got);
      if (r < 0) return "<process failed>";
      std::uint64_t answered = 0;
      // Other traffic, such as the bus daemon's signal about the newly acquired name, comes out of
      // the same loop. Signals have no reply cookie, so the lookup fails and they are skipped.
      if (reply && sd_bus_message_get_reply_cookie(reply.get(), &answered) >= 0 &&
          answered == cookie) {
        if (!sd_bus_message_is_method_error(reply.get(), nullptr)) return "<not an error>";
        // The 1 asks for the signature of the whole message, not just of the container currently
        // being read.
        const char* sig = sd_bus_message_get_signature(reply.get(), 1);
        return sig ? sig : "";
      }
      // Zero means there was nothing to process, so it sleeps for up to 100000 microseconds, a
      // tenth of a second, before the deadline is checked again. After progress it continues at
      // once, as more messages may already be queued.
      if (r == 0) sd_bus_wait(b.get(), 100000);
    }
    return "<no answer>";
  }

  std::unique_ptr<test::PrivateBus> bus_;
  bus::ConnPtr server_;
  bus::ConnPtr client_;
  bus::Slot match_;
  Seen seen_;
};

TEST_F(PropertyOnBus, EmitChecksItsArgumentsAndSendsWhatItIsGiven) {
  Settings s;
  auto p = Make(&s);
  ASSERT_TRUE(p->Export(server_, kPath));

  struct Case {
    std::string what;
    std::vector<std::string> names;
    bus::VariantMap values;
    std::string error;
  };
  // Sizes are compared before names: two names with one value is an invalid argument. In the last
  // row the sizes agree, one and one, so the check goes on and fails because A has no entry in the
  // map.
  const Case refused[] = {
      {"nothing", {}, {}, kErrInvalidArg},
      {"two names, one value", {"A", "B"}, {{"A", bus::Value(true)}}, kErrInvalidArg},
      {"unknown name", {"Z"}, {{"Z", bus::Value(true)}}, kErrPropertyNotFound},
      {"name without its value", {"A"}, {{"B", bus::Value(std::int32_t{2})}}, kErrPropertyNotFound},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = p->Emit(kIface, c.names, c.values);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().BusName(), c.error);
  }

  // The signal says true while the field A is still false: Emit sends the values it is handed and
  // does not read the record.
  ASSERT_TRUE(p->Emit(kIface, {}, {{"A", bus::Value(true)}}));
  ASSERT_TRUE(p->Emit(kIface, {"Whatever"}, {}));  // one side only: unchecked
  ASSERT_TRUE(p->Emit(kIface, {"A"}, {{"A", bus::Value(false)}}));
  auto msgs = seen_.Wait(3);
  // Also covers the refused calls above: had one of them sent a signal, it would have arrived
  // first and shifted the contents compared below.
  ASSERT_EQ(msgs.size(), 3u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.path, kPath);
    EXPECT_EQ(m.member, "PropertiesChanged");
    EXPECT_EQ(m.signature, "sa{sv}as");
    EXPECT_EQ(m.args[0], bus::Value(kIface));
  }
  EXPECT_EQ(msgs[0].args[1], bus::Value(bus::VariantMap{{"A", bus::Value(true)}}));
  EXPECT_EQ(msgs[0].args[2], bus::Value(std::vector<std::string>{}));
  EXPECT_EQ(msgs[1].args[1], bus::Value(bus::VariantMap{}));
  EXPECT_EQ(msgs[1].args[2], bus::Value(std::vector<std::string>{"Whatever"}));
  EXPECT_EQ(msgs[2].args[2], bus::Value(std::vector<std::string>{"A"}));
}

TEST(PropertyEmit, NotExportedFailsInsteadOfSending) {
  Settings s;
  auto p = Make(&s);
  // Name and value are both valid, so the failure can come only from there being no connection and
  // path to send from.
  EXPECT_FALSE(p->Emit("com.example.Settings", {"A"}, {{"A", bus::Value(true)}}));
}

TEST_F(PropertyOnBus, PropertiesCallsOverTheBusCarryTheFrameworkErrorNames) {
  Settings s;
  auto multi = NewMultiProp();
  auto added = multi->Add(kIface, &s);
  ASSERT_TRUE(added);
  // Atomic, so the count stays correct even if the connection answers calls on a thread other than
  // the test's.
  std::atomic<int> triggers{0};
  (*added)->SetGetTrigger([&](const std::string&) -> Result<> {
    ++triggers;
    return {};
  });
  ASSERT_TRUE(multi->Export(server_, kPath));

  auto got = CallProps("Get", {bus::Value(kIface), bus::Value("B")});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->signature, "v");
  // Get replies with a variant, so the argument is a wrapper and the value has to be taken out of
  // it before comparing.
  EXPECT_EQ(*got->args[0].Inner(), bus::Value(std::int32_t{1}));

  auto all = CallProps("GetAll", {bus::Value(kIface)});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->args[0].AsMap(), (bus::VariantMap{{"A", bus::Value(false)},
                                                   {"B", bus::Value(std::int32_t{1})},
                                                   {"C", bus::Value("fixed")},
                                                   {"D", bus::Value(false)}}));
  // One Get and one GetAll have been answered, and only the Get counts.
  EXPECT_EQ(triggers.load(), 1);

  ASSERT_TRUE(CallProps(
      "Set", {bus::Value(kIface), bus::Value("B"), bus::Value::Variant(std::int32_t{8})}));
  ASSERT_TRUE(CallProps("SetBatch", {bus::Value(kIface), bus::Value(std::vector<std::string>{"A"}),
                                     bus::Value(bus::VariantMap{{"A", bus::Value(true)}})}));
  EXPECT_TRUE(s.A);
  EXPECT_EQ(s.B, 8);

  // signature: the error's arguments on the wire ("" = none, nullptr = not checked).
  struct Case {
    std::string member;
    std::vector<bus::Value> args;
    std::string error;
    std::string text;
    const char* signature;
  };
  // Each row must be refused without side effects, because rows with a signature are sent a second
  // time by the raw check. An error without text goes out with no arguments, giving signature "",
  // while the unknown-interface error carries its text as one string, giving "s".
  const Case cases[] = {
      {"Get", {bus::Value(kIface), bus::Value("Z")}, kErrPropertyNotFound, "", ""},
      {"Get",
       {bus::Value("com.example.Nothing"), bus::Value("B")},
       kErrUnknownInterface,
       "Object does not implement the interface",
       "s"},
      {"Set",
       {bus::Value(kIface), bus::Value("C"), bus::Value::Variant(bus::Value("x"))},
       kErrReadOnly,
       "",
       ""},
      {"Set",
       {bus::Value(kIface), bus::Value("A"), bus::Value::Variant(bus::Value("x"))},
       kErrInvalidArg,
       "",
       ""},
      {"SetBatch",
       {bus::Value(kIface), bus::Value(std::vector<std::string>{"A", "C"}),
        bus::Value(bus::VariantMap{{"A", bus::Value(false)}, {"C", bus::Value("x")}})},
       kErrReadOnly,
       "",
       ""},
      {"SetBatch",
       {bus::Value(kIface), bus::Value(std::vector<std::string>{"A"}),
        bus::Value(bus::VariantMap{})},
       kErrInvalidArg,
       "",
       ""},
      {"Get", {bus::Value(kIface)}, bus::kErrInvalidArgs, "", nullptr},
      {"Nope", {}, bus::kErrUnknownMethod, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member + " " + c.error);
    auto r = CallProps(c.member, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().BusName(), c.error);
    // Rows with an empty text are not compared here; where they have a signature, the loop below
    // confirms that the error carries no argument.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
  for (const auto& c : cases) {
    // Needed as well as convenient: comparing a std::string with a null character pointer is
    // undefined.
    if (!c.signature) continue;
    SCOPED_TRACE(c.member + " " + c.error);
    EXPECT_EQ(ErrorSignatureOnTheWire(c.member, c.args), c.signature);
  }
  // A was set to true before the refused calls, one of which tried to set it to false together
  // with the read-only C. Still true means the batch was dropped as a whole over the bus too.
  EXPECT_TRUE(s.A);
  EXPECT_EQ(s.C, "fixed");
  // Set and SetBatch send no change signal.
  EXPECT_TRUE(seen_.Wait(1, 300ms).empty());
}

}  // namespace
}  // namespace orrery::helper::props
