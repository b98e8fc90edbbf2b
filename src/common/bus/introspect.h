// Introspection documents (org.freedesktop.DBus.Introspectable.Introspect):
// the description of a node, its interfaces, methods, signals and
// properties, and the one writer of their XML text. The session services
// (DBusProxy) and the helper describe their objects with these and both
// documents come out of ToXML.
#pragma once

#include <string>
#include <vector>

namespace orrery::bus {

inline constexpr const char* kEmitsChangedSignal =
    "org.freedesktop.DBus.Property.EmitsChangedSignal";

struct Annotation {
  std::string name;
  std::string value;
  bool operator==(const Annotation&) const = default;
};

// One argument. An empty name or direction is left out of the document.
struct ArgDesc {
  std::string name;
  std::string type;
  std::string direction;  // "in", "out" or empty
  bool operator==(const ArgDesc&) const = default;
};

struct MethodDesc {
  std::string name;
  std::vector<ArgDesc> args;
  std::vector<Annotation> annotations;
  bool operator==(const MethodDesc&) const = default;
};

struct SignalDesc {
  std::string name;
  std::vector<ArgDesc> args;
  std::vector<Annotation> annotations;
  bool operator==(const SignalDesc&) const = default;
};

struct PropertyDesc {
  std::string name;
  std::string type;
  std::string access;  // "read", "write" or "readwrite"
  std::vector<Annotation> annotations;
  bool operator==(const PropertyDesc&) const = default;
};

struct InterfaceDesc {
  std::string name;
  std::vector<MethodDesc> methods;
  std::vector<SignalDesc> signals;
  std::vector<PropertyDesc> properties;
  std::vector<Annotation> annotations;
  bool operator==(const InterfaceDesc&) const = default;
};

// The second line of the DOCTYPE (its system identifier): the session
// services serve it indented by one space, the helper at the start of the
// line. Each program keeps the document it has always served.
enum class Doctype { kIndented, kFlush };

struct NodeDesc {
  std::string name;  // left out when empty
  std::vector<InterfaceDesc> interfaces;
  std::vector<std::string> children;
  Doctype doctype = Doctype::kIndented;
};

// Arguments of one direction from a signature ("ss" → two "s" arguments).
// An invalid signature gives no arguments.
std::vector<ArgDesc> ArgsOf(const std::string& signature, const std::string& direction);

// The document: the DOCTYPE, then the node with two-space indentation and
// attribute values XML-escaped. Interfaces, members and arguments keep
// their order. A method or signal is an element pair even without
// arguments; a property without annotations is one empty element.
std::string ToXML(const NodeDesc& node);

}  // namespace orrery::bus
