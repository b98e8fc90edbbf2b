// Tag-driven property export: the bus properties of an object are the
// public fields of its record that carry a bus tag.
//
// C++ has no field tags, so a record lists its direct fields itself, in
// declaration order, each with its name, whether it is public, and the text
// of its "dbus" tag (absent when the field declares none). A field is
// exported when it is public and its tag is present, not empty and not "-".
// The tag is a comma-separated list of options; for each aspect the first
// matching option decides and unknown options are ignored:
//   "writeable"                       the property may be written
//   "emit" / "emittrue"               emit kind true
//   "const" / "emitconst"             emit kind const (read-only, even when
//                                     "writeable" is also given)
//   "invalidates" / "emitinvalidates" emit kind invalidates
//   (none of these six)               emit kind false
//   "name:<text>"                     the bus name (possibly empty); without
//                                     it the field's own name
//
// property serves one interface of one object; multiProp serves several
// interfaces on one object path and answers org.freedesktop.DBus.Properties
// (Get, GetAll, Set and the extra SetBatch) on the bus.
//
// Locking: every operation of a property holds its mutex (Lock()) for its
// whole duration, including the get trigger, so a trigger must not call
// back into the same property. multiProp holds its own lock only while it
// reads or changes its map. Owners that change an exported field directly
// take Lock() first. Objects handed to NewProperty must outlive it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "bus/connection.h"
#include "bus/errors.h"
#include "bus/introspect.h"
#include "bus/value.h"

namespace orrery::helper::props {

// The bus errors of the framework.
inline constexpr const char* kErrPropertyNotFound =
    "org.freedesktop.DBus.Properties.Error.PropertyNotFound";
inline constexpr const char* kErrReadOnly = "org.freedesktop.DBus.Properties.Error.ReadOnly";
inline constexpr const char* kErrInvalidArg = "org.freedesktop.DBus.Properties.Error.InvalidArg";
inline constexpr const char* kErrUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* kUnknownInterfaceText = "Object does not implement the interface";

// Answer of a property operation: a value, or a bus error.
template <typename T>
using PropResult = tl::expected<T, bus::WrapError>;

enum class EmitType : int { kFalse = 0, kTrue = 1, kInvalidates = 2, kConst = 3 };

// "false", "true", "invalidates", "const". Any other value is a programming
// error that ends the process with "invalid value for EmitType".
std::string EmitTypeText(EmitType t);

// A live reference to one field: reads give its current content, writes
// assign it. The field is the single store of the value.
class FieldRef {
 public:
  virtual ~FieldRef() = default;
  // The current content with its bus type.
  virtual bus::Value Get() const = 0;
  // Converts v (a variant's content) into the field's type; the returned
  // function assigns the converted value. nullopt when v does not fit.
  virtual std::optional<std::function<void()>> Convert(const bus::Value& v) = 0;
};

template <typename T>
class TypedFieldRef : public FieldRef {
 public:
  explicit TypedFieldRef(T* field) : field_(field) {}
  bus::Value Get() const override { return bus::Codec<T>::To(*field_); }
  std::optional<std::function<void()>> Convert(const bus::Value& v) override {
    T converted{};
    if (!bus::Codec<T>::From(v, converted)) return std::nullopt;
    return [field = field_, converted = std::move(converted)]() mutable {
      *field = std::move(converted);
    };
  }

 private:
  T* field_;
};

// One direct field of a record as the record declares it.
struct FieldInfo {
  std::string name;  // the field's own name
  bool is_public = false;
  std::optional<std::string> tag;  // the "dbus" tag; nullopt when not declared
  std::shared_ptr<FieldRef> ref;   // null for private fields
};

// A public field; T must have a bus codec.
template <typename T>
FieldInfo Field(std::string name, T* field, std::optional<std::string> tag = std::nullopt) {
  return FieldInfo{std::move(name), true, std::move(tag),
                   std::make_shared<TypedFieldRef<T>>(field)};
}
// A private field: listed for completeness, never exported.
inline FieldInfo PrivateField(std::string name, std::optional<std::string> tag = std::nullopt) {
  return FieldInfo{std::move(name), false, std::move(tag), nullptr};
}

// An object whose fields can be exported.
class Record {
 public:
  virtual ~Record() = default;
  // The direct fields in declaration order.
  virtual std::vector<FieldInfo> Fields() = 0;
};

// A record that takes writes itself instead of having them assigned to its
// fields. Called with the property lock held; an empty error is success.
class Changer {
 public:
  virtual ~Changer() = default;
  virtual bus::WrapError Change(const std::vector<std::string>& names,
                                const bus::VariantMap& values) = 0;
};

// ---- Tag rules ----

// Whether the tag contains the option "writeable".
bool writeable(std::string_view tag);
// The emit kind of a tag.
EmitType emittype(std::string_view tag);
// The bus name given by a "name:" option, or nullopt when there is none.
std::optional<std::string> name(std::string_view tag);

// One exported property: the field it refers to, its access and emit kind.
struct PropEntry {
  std::shared_ptr<FieldRef> ref;
  bool writable = false;
  EmitType emit = EmitType::kFalse;
};

// The exported properties of a record by bus name; fails with "interface is
// not struct" for no record and "result is empty" when nothing is exported.
Result<std::map<std::string, PropEntry>> calc(Record* record);

// The four Properties operations as the bus calls them.
class PropertiesHandler {
 public:
  virtual ~PropertiesHandler() = default;
  virtual PropResult<bus::Value> Get(const std::string& iface, const std::string& property) = 0;
  virtual PropResult<bus::VariantMap> GetAll(const std::string& iface) = 0;
  virtual bus::WrapError Set(const std::string& iface, const std::string& property,
                             const bus::Value& value) = 0;
  virtual bus::WrapError SetBatch(const std::string& iface,
                                  const std::vector<std::string>& properties,
                                  const bus::VariantMap& values) = 0;
};

using GetTrigger = std::function<Result<>(const std::string& property)>;

// The properties of one object under one interface.
class Property : public PropertiesHandler {
 public:
  // Sends org.freedesktop.DBus.Properties.PropertiesChanged with (iface,
  // values, names) from the exported path. Both empty: InvalidArg. Both
  // given: equal sizes (else InvalidArg) and every name known and present in
  // values (else PropertyNotFound). Only one given: sent unchecked.
  virtual Result<> Emit(const std::string& iface, const std::vector<std::string>& names,
                        const bus::VariantMap& values) = 0;
  // Serves org.freedesktop.DBus.Properties for this object alone at path.
  virtual Result<> Export(const bus::ConnPtr& conn, const std::string& path) = 0;
  // The description of org.freedesktop.DBus.Properties.
  virtual bus::InterfaceDesc Interface() const = 0;
  // One description per property, with its EmitsChangedSignal annotation.
  virtual std::vector<bus::PropertyDesc> Introspection() = 0;
  virtual std::mutex& Lock() = 0;
  virtual void SetGetTrigger(GetTrigger trigger) = 0;

  // Where Emit sends from; set by Export of this property or of the
  // multiProp that holds it.
  virtual void SetTarget(const bus::ConnPtr& conn, const std::string& path) = 0;
};

// Several interfaces of one object path.
class MultiPropStruct : public PropertiesHandler {
 public:
  // Builds the property of object (NewProperty; its error is returned and
  // nothing is stored) and serves it under iface, replacing an earlier one.
  virtual Result<std::shared_ptr<Property>> Add(const std::string& iface, Record* object) = 0;
  // Points every contained property at conn and path, then serves
  // org.freedesktop.DBus.Properties there.
  virtual Result<> Export(const bus::ConnPtr& conn, const std::string& path) = 0;
  virtual bus::InterfaceDesc Interface() const = 0;
};

Result<std::shared_ptr<Property>> NewPropertyOf(Record* record);

// The object may be anything; only a non-null pointer to a record leads to
// a record, everything else fails with "interface is not struct".
template <typename T>
Result<std::shared_ptr<Property>> NewProperty(T&& object) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_pointer_v<D> &&
                std::is_base_of_v<Record, std::remove_cv_t<std::remove_pointer_t<D>>>) {
    return NewPropertyOf(object);
  } else {
    return Fail("interface is not struct");
  }
}

std::shared_ptr<MultiPropStruct> NewMultiProp();

// The description of org.freedesktop.DBus.Properties as this framework
// serves it (Get, GetAll, Set, SetBatch and PropertiesChanged).
bus::InterfaceDesc PropertiesInterface();

// Answers one call to org.freedesktop.DBus.Properties; nullopt for a member
// it does not serve.
std::optional<bus::Reply> HandlePropertiesCall(PropertiesHandler& target, const bus::Message& call);

}  // namespace orrery::helper::props
