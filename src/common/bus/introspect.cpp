/*
 * Turns a node description into introspection XML by appending to one string from top to bottom.
 * ToXML walks the interfaces and hands methods and signals to Members, which calls Args and
 * Annotations for the nested lines; attribute values pass through Attr and so through Escape.
 * ArgsOf is a separate helper that builds argument lists from a signature for such descriptions.
 */
#include "bus/introspect.h"

#include "bus/value.h"

namespace orrery::bus {
namespace {

// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b becomes
// a&lt;b.
std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Starts with a space, so callers can append attributes directly after a tag name or after one
// another.
std::string Attr(const char* key, const std::string& value) {
  return std::string(" ") + key + "=\"" + Escape(value) + "\"";
}

// The caller supplies the indent because annotations occur at two depths: six spaces inside a
// member, four directly inside an interface.
void Annotations(std::string& out, const std::vector<Annotation>& list, const std::string& indent) {
  for (const auto& a : list)
    out += indent + "<annotation" + Attr("name", a.name) + Attr("value", a.value) + "/>\n";
}

void Args(std::string& out, const std::vector<ArgDesc>& args) {
  for (const auto& a : args) {
    out += "      <arg";
    if (!a.name.empty()) out += Attr("name", a.name);
    out += Attr("type", a.type);
    if (!a.direction.empty()) out += Attr("direction", a.direction);
    out += "/>\n";
  }
}

// Serves both MethodDesc and SignalDesc, which share the fields name, args and annotations.
template <typename Member>
void Members(std::string& out, const char* tag, const std::vector<Member>& list) {
  for (const auto& m : list) {
    out += std::string("    <") + tag + Attr("name", m.name) + ">\n";
    Args(out, m.args);
    Annotations(out, m.annotations, "      ");
    out += std::string("    </") + tag + ">\n";
  }
}

}  // namespace

std::vector<ArgDesc> ArgsOf(const std::string& signature, const std::string& direction) {
  std::vector<ArgDesc> args;
  auto types = SplitSignature(signature);
  if (!types) return args;
  // The name stays empty, so Args writes no name attribute for these.
  for (auto& t : *types) args.push_back(ArgDesc{"", std::move(t), direction});
  return args;
}

std::string ToXML(const NodeDesc& node) {
  std::string out =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n";
  // This single space is the whole difference between the two doctype forms.
  if (node.doctype == Doctype::kIndented) out += ' ';
  out += "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";
  out += "<node";
  if (!node.name.empty()) out += Attr("name", node.name);
  out += ">\n";
  for (const auto& iface : node.interfaces) {
    out += "  <interface" + Attr("name", iface.name) + ">\n";
    Members(out, "method", iface.methods);
    Members(out, "signal", iface.signals);
    for (const auto& p : iface.properties) {
      out +=
          "    <property" + Attr("name", p.name) + Attr("type", p.type) + Attr("access", p.access);
      // A property has no other children, so without annotations its tag is closed at once.
      if (p.annotations.empty()) {
        out += "/>\n";
        continue;
      }
      out += ">\n";
      Annotations(out, p.annotations, "      ");
      out += "    </property>\n";
    }
    Annotations(out, iface.annotations, "    ");
    out += "  </interface>\n";
  }
  for (const auto& child : node.children) out += "  <node" + Attr("name", child) + "/>\n";
  out += "</node>\n";
  return out;
}

}  // namespace orrery::bus
