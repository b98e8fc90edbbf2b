// Introspection documents (org.freedesktop.DBus.Introspectable.Introspect):
// the description of a node, its interfaces, methods, signals and
// properties, and its XML text.
#pragma once

#include <string>
#include <vector>

namespace orrery::helper::props {

inline constexpr const char* kEmitsChangedSignal =
    "org.freedesktop.DBus.Property.EmitsChangedSignal";

struct Annotation {
  std::string name;
  std::string value;
  bool operator==(const Annotation&) const = default;
};

// One argument. An empty name or direction is left out of the document.
struct Arg {
  std::string name;
  std::string type;
  std::string direction;  // "in", "out" or empty
  bool operator==(const Arg&) const = default;
};

struct MethodDesc {
  std::string name;
  std::vector<Arg> args;
  std::vector<Annotation> annotations;
  bool operator==(const MethodDesc&) const = default;
};

struct SignalDesc {
  std::string name;
  std::vector<Arg> args;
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

struct Node {
  std::string name;  // left out when empty
  std::vector<InterfaceDesc> interfaces;
  std::vector<std::string> children;
};

// Arguments of one direction from a signature ("ss" → two "s" arguments).
// An invalid signature gives no arguments.
std::vector<Arg> ArgsOf(const std::string& signature, const std::string& direction);

// The document: the standard DOCTYPE line, then the node with two-space
// indentation, attribute values XML-escaped.
std::string ToXML(const Node& node);

}  // namespace orrery::helper::props
