/*
 * Serves the D-Bus Properties interface for records whose tagged fields become properties. calc
 * turns the tags into a map of entries, a property object reads and writes one record through that
 * map, and multiProp routes calls by interface name to several such objects behind a single
 * export. HandlePropertiesCall unpacks the bus message for both. A write goes to the record's
 * Changer if it has one, else it is converted and assigned here. That direct assignment sends no
 * signal; PropertiesChanged goes out through Emit, which needs Export or SetTarget first.
 */
#include "props/property.h"

#include <utility>

#include "base/log.h"
#include "props/exports.h"

namespace orrery::helper::props {
namespace {

// Pieces are neither trimmed nor dropped when empty: "emit, writeable" gives "emit" and "
// writeable", and the second matches no option. The views point into tag and must not outlive it.
std::vector<std::string_view> Options(std::string_view tag) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = tag.find(',', start);
    out.push_back(tag.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bus::WrapError Err(const char* name, std::string body = "") {
  return bus::WrapError{name, std::move(body)};
}

// const wins over writeable: a field tagged "writeable,const" refuses Set and SetBatch.
bool ReadOnly(const PropEntry& e) { return !e.writable || e.emit == EmitType::kConst; }

// The record is not owned and must outlive this object, which an export keeps alive through the
// handler's self. mut_ is not recursive, so code called with it held, such as a trigger or
// Changer::Change, must not call back into methods that lock it.
class property : public Property, public std::enable_shared_from_this<property> {
 public:
  property(Record* original, std::vector<FieldInfo> value, std::map<std::string, PropEntry> props)
      : original_(original), value_(std::move(value)), props_(std::move(props)) {}

  PropResult<bus::Value> Get(const std::string& /*iface*/, const std::string& prop) override {
    std::lock_guard lock(mut_);
    auto it = props_.find(prop);
    if (it == props_.end()) return tl::unexpected(Err(kErrPropertyNotFound));
    if (trigger_) {
      // Runs before the read so that the trigger can refresh the value. If it fails, the error is
      // logged and the present value is returned all the same.
      if (auto r = trigger_(prop); !r) LOG_ERROR("get property trigger error {}", r.error().Text());
    }
    return it->second.ref->Get();
  }

  PropResult<bus::VariantMap> GetAll(const std::string& /*iface*/) override {
    std::lock_guard lock(mut_);
    bus::VariantMap all;
    // The get trigger is not run here, so values come as they stand in the record.
    for (const auto& [n, e] : props_) all.emplace(n, e.ref->Get());
    return all;
  }

  bus::WrapError Set(const std::string& /*iface*/, const std::string& prop,
                     const bus::Value& value) override {
    std::lock_guard lock(mut_);
    auto it = props_.find(prop);
    if (it == props_.end()) return Err(kErrPropertyNotFound);
    if (ReadOnly(it->second)) return Err(kErrReadOnly);
    // A record that is also a Changer decides for itself: it gets the value unconverted, with mut_
    // held, and its result is the answer.
    if (auto* changer = dynamic_cast<Changer*>(original_))
      return changer->Change({prop}, {{prop, value}});
    // Convert gives an assignment to run, or nothing when the value does not fit; the field is not
    // assigned until the assignment is called.
    auto assign = it->second.ref->Convert(value);
    if (!assign) return Err(kErrInvalidArg);
    (*assign)();
    return {};
  }

  bus::WrapError SetBatch(const std::string& /*iface*/, const std::vector<std::string>& props,
                          const bus::VariantMap& values) override {
    std::lock_guard lock(mut_);
    std::vector<std::string> names = props;
    // Without names the keys of values are used: no names with {A: 1, B: 2} sets A and B. With
    // names given, further keys in values are ignored by the direct assignment below.
    if (names.empty()) {
      for (const auto& [n, v] : values) names.push_back(n);
    }
    for (const auto& n : names) {
      auto it = props_.find(n);
      if (it == props_.end()) return Err(kErrPropertyNotFound);
      if (ReadOnly(it->second)) return Err(kErrReadOnly);
    }
    if (auto* changer = dynamic_cast<Changer*>(original_)) return changer->Change(names, values);
    // Conversions are collected first and run only when the whole batch has passed, so a bad
    // second value leaves the first field unchanged too.
    std::vector<std::function<void()>> assignments;
    for (const auto& n : names) {
      auto v = values.find(n);
      if (v == values.end()) return Err(kErrInvalidArg);
      auto assign = props_.at(n).ref->Convert(v->second);
      if (!assign) return Err(kErrInvalidArg);
      assignments.push_back(std::move(*assign));
    }
    for (auto& assign : assignments) assign();
    return {};
  }

  Result<> Emit(const std::string& iface, const std::vector<std::string>& names,
                const bus::VariantMap& values) override {
    std::lock_guard lock(mut_);
    // names fills the invalidated list of the signal and values the changed map; one of the two
    // may be empty. If both are given, they must be of equal size and each name must be a property
    // with a value, so {A} with {B: 1} fails. With just one given, names are not checked against
    // props_. The lock is held while sending, so a caller holding Lock() must release it first.
    if (names.empty() && values.empty()) return Fail(bus::ToError(Err(kErrInvalidArg)));
    if (!names.empty() && !values.empty()) {
      if (names.size() != values.size()) return Fail(bus::ToError(Err(kErrInvalidArg)));
      for (const auto& n : names) {
        if (!props_.contains(n) || !values.contains(n))
          return Fail(bus::ToError(Err(kErrPropertyNotFound)));
      }
    }
    // An object that was never exported has nowhere to send from.
    Result<> sent = conn_ ? conn_->Emit(path_, bus::kPropertiesInterface, "PropertiesChanged",
                                        {bus::Value(iface), bus::Value(values), bus::Value(names)})
                          : Fail("property is not exported");
    if (!sent) LOG_ERROR("conn.Emit fail err={}", sent.error().Text());
    return sent;
  }

  Result<> Export(const bus::ConnPtr& conn, const std::string& path) override {
    std::lock_guard lock(mut_);
    // The target is set before the handler is registered, so a first call served at once already
    // finds it for Emit. It stays set even if the registration fails.
    conn_ = conn;
    path_ = path;
    auto self = shared_from_this();
    return ExportInterface(conn, path, bus::kPropertiesInterface, [self](const bus::Message& call) {
      return HandlePropertiesCall(*self, call);
    });
  }

  bus::InterfaceDesc Interface() const override { return PropertiesInterface(); }

  std::vector<bus::PropertyDesc> Introspection() override {
    std::lock_guard lock(mut_);
    std::vector<bus::PropertyDesc> out;
    for (const auto& [n, e] : props_) {
      out.push_back(
          bus::PropertyDesc{n,
                            e.ref->Get().Signature(),
                            e.writable ? "readwrite" : "read",
                            {bus::Annotation{bus::kEmitsChangedSignal, EmitTypeText(e.emit)}}});
    }
    return out;
  }

  // For code that touches the record's fields directly. While holding it, do not call Get, Set,
  // Emit or another method here that locks.
  std::mutex& Lock() override { return mut_; }

  void SetGetTrigger(GetTrigger trigger) override {
    std::lock_guard lock(mut_);
    trigger_ = std::move(trigger);
  }

  // Gives Emit its connection and path without registering a handler; multiProp uses it because
  // one export serves its whole set.
  void SetTarget(const bus::ConnPtr& conn, const std::string& path) override {
    std::lock_guard lock(mut_);
    conn_ = conn;
    path_ = path;
  }

 private:
  Record* const original_;              // the object as handed in
  const std::vector<FieldInfo> value_;  // the record's fields
  const std::map<std::string, PropEntry> props_;
  std::mutex mut_;
  bus::ConnPtr conn_;   // guarded by mut_
  std::string path_;    // guarded by mut_
  GetTrigger trigger_;  // guarded by mut_
};

// lock_ covers just the map, while each property guards its own record. Export takes lock_ and
// then a property's mutex, so nothing holding that mutex may wait for lock_.
class multiProp : public MultiPropStruct, public std::enable_shared_from_this<multiProp> {
 public:
  Result<std::shared_ptr<Property>> Add(const std::string& iface, Record* object) override {
    auto p = NewPropertyOf(object);
    if (!p) return p;
    std::lock_guard l(lock_);
    // Replaces an earlier object of the same interface. One added after Export is found by Get and
    // Set at once, but its Emit fails until Export is called again.
    iface_[iface] = *p;
    return p;
  }

  Result<> Export(const bus::ConnPtr& conn, const std::string& path) override {
    std::lock_guard l(lock_);
    for (auto& [name, p] : iface_) p->SetTarget(conn, path);
    auto self = shared_from_this();
    return ExportInterface(conn, path, bus::kPropertiesInterface, [self](const bus::Message& call) {
      return HandlePropertiesCall(*self, call);
    });
  }

  bus::InterfaceDesc Interface() const override { return PropertiesInterface(); }

  PropResult<bus::Value> Get(const std::string& iface, const std::string& prop) override {
    auto p = Find(iface);
    if (!p) return tl::unexpected(UnknownInterface());
    return p->Get(iface, prop);
  }

  PropResult<bus::VariantMap> GetAll(const std::string& iface) override {
    auto p = Find(iface);
    if (!p) return tl::unexpected(UnknownInterface());
    return p->GetAll(iface);
  }

  bus::WrapError Set(const std::string& iface, const std::string& prop,
                     const bus::Value& value) override {
    auto p = Find(iface);
    if (!p) return UnknownInterface();
    return p->Set(iface, prop, value);
  }

  bus::WrapError SetBatch(const std::string& iface, const std::vector<std::string>& props,
                          const bus::VariantMap& values) override {
    auto p = Find(iface);
    if (!p) return UnknownInterface();
    return p->SetBatch(iface, props, values);
  }

 private:
  static bus::WrapError UnknownInterface() {
    return Err(kErrUnknownInterface, kUnknownInterfaceText);
  }

  std::shared_ptr<Property> Find(const std::string& iface) {
    std::lock_guard l(lock_);
    auto it = iface_.find(iface);
    // The shared pointer keeps the object alive after lock_ is released, so a slow trigger or
    // Changer of one interface does not hold up the others.
    return it == iface_.end() ? nullptr : it->second;
  }

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Property>> iface_;  // guarded by lock_
};

// The framework's own errors (PropertyNotFound, ReadOnly, InvalidArg) are
// sent without arguments; an error with a text carries it as its one argument.
bus::Reply ErrorReply(const bus::WrapError& e) {
  return e.body.empty() ? bus::Reply::ErrNoArgs(e.name) : bus::Reply::Err(e.name, e.body);
}

}  // namespace

std::string EmitTypeText(EmitType t) {
  switch (t) {
    case EmitType::kFalse:
      return "false";
    case EmitType::kTrue:
      return "true";
    case EmitType::kInvalidates:
      return "invalidates";
    case EmitType::kConst:
      return "const";
  }
  // Reached only with a value outside the enumerators, as from a cast.
  LOG_FATAL("invalid value for EmitType");
  return "";
}

bool writeable(std::string_view tag) {
  for (auto opt : Options(tag)) {
    if (opt == "writeable") return true;
  }
  return false;
}

EmitType emittype(std::string_view tag) {
  for (auto opt : Options(tag)) {
    // The first matching option decides: "const,emit" gives kConst, "emit,const" gives kTrue.
    if (opt == "emit" || opt == "emittrue") return EmitType::kTrue;
    if (opt == "const" || opt == "emitconst") return EmitType::kConst;
    if (opt == "invalidates" || opt == "emitinvalidates") return EmitType::kInvalidates;
  }
  return EmitType::kFalse;
}

std::optional<std::string> name(std::string_view tag) {
  constexpr std::string_view kPrefix = "name:";
  for (auto opt : Options(tag)) {
    // "name:Bar,emit" gives Bar. A name cannot hold a comma, as the tag is split there first.
    if (opt.starts_with(kPrefix)) return std::string(opt.substr(kPrefix.size()));
  }
  return std::nullopt;
}

Result<std::map<std::string, PropEntry>> calc(Record* record) {
  if (!record) return Fail("interface is not struct");
  std::map<std::string, PropEntry> props;
  for (auto& f : record->Fields()) {
    if (!f.is_public || !f.ref || !f.tag || f.tag->empty() || *f.tag == "-") continue;
    const std::string& tag = *f.tag;
    // A field Foo tagged "name:Bar,writeable,emit" becomes the writable property Bar with kTrue;
    // tagged just "emit" it stays Foo and is read-only. If two fields end up with one name, the
    // later one is kept.
    props[name(tag).value_or(f.name)] = PropEntry{f.ref, writeable(tag), emittype(tag)};
  }
  if (props.empty()) return Fail("result is empty");
  return props;
}

Result<std::shared_ptr<Property>> NewPropertyOf(Record* record) {
  auto props = calc(record);
  if (!props) return tl::unexpected(props.error());
  return std::make_shared<property>(record, record->Fields(), std::move(*props));
}

std::shared_ptr<MultiPropStruct> NewMultiProp() { return std::make_shared<multiProp>(); }

bus::InterfaceDesc PropertiesInterface() {
  bus::InterfaceDesc d;
  d.name = bus::kPropertiesInterface;
  // The "in" types joined must equal the signatures HandlePropertiesCall compares, such as
  // "sasa{sv}" for SetBatch, so change both together. SetBatch is an addition to the standard Get,
  // GetAll and Set.
  d.methods = {
      {"Get", {{"", "s", "in"}, {"", "s", "in"}, {"", "v", "out"}}, {}},
      {"GetAll", {{"", "s", "in"}, {"", "a{sv}", "out"}}, {}},
      {"Set", {{"", "s", "in"}, {"", "s", "in"}, {"", "v", "in"}}, {}},
      {"SetBatch", {{"", "s", "in"}, {"", "as", "in"}, {"", "a{sv}", "in"}}, {}},
  };
  d.signals = {{"PropertiesChanged",
                {{"interface", "s", ""},
                 {"changed_properties", "a{sv}", ""},
                 {"invalidates_properties", "as", ""}},
                {}}};
  return d;
}

std::optional<bus::Reply> HandlePropertiesCall(PropertiesHandler& target,
                                               const bus::Message& call) {
  auto bad_args = [&] {
    return bus::Reply::Err(bus::kErrInvalidArgs,
                           "Invalid arguments \"" + call.signature + "\" for " + call.member);
  };
  if (call.member == "Get") {
    if (call.signature != "ss") return bad_args();
    // The signature check above guarantees two string arguments, which makes these dereferences
    // valid.
    auto r = target.Get(*call.args[0].AsString(), *call.args[1].AsString());
    if (!r) return ErrorReply(r.error());
    // Wrapped because Get is declared to return "v"; sent bare, a string would go out as "s".
    return bus::Reply::Return({bus::Value::Variant(*r)});
  }
  if (call.member == "GetAll") {
    if (call.signature != "s") return bad_args();
    auto r = target.GetAll(*call.args[0].AsString());
    if (!r) return ErrorReply(r.error());
    return bus::Reply::Return({bus::Value(*r)});
  }
  if (call.member == "Set") {
    if (call.signature != "ssv") return bad_args();
    // Inner takes the value out of its variant, so Set and Convert see the plain value.
    auto e = target.Set(*call.args[0].AsString(), *call.args[1].AsString(), *call.args[2].Inner());
    if (e) return ErrorReply(e);
    return bus::Reply::Return();
  }
  if (call.member == "SetBatch") {
    if (call.signature != "sasa{sv}") return bad_args();
    auto names = call.args[1].AsStrings();
    auto values = call.args[2].AsMap();
    if (!names || !values) return bad_args();
    auto e = target.SetBatch(*call.args[0].AsString(), *names, *values);
    if (e) return ErrorReply(e);
    return bus::Reply::Return();
  }
  // Makes the path table answer with an unknown method error, or try the next interface when the
  // call named none.
  return std::nullopt;
}

}  // namespace orrery::helper::props
