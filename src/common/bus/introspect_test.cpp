/*
 * Pins the introspection writer's output byte for byte, since served documents must not change by
 * even a space. The first test builds one node, compares it in both doctype forms and then strips
 * it to an empty element. The second checks how ArgsOf splits a signature and what it returns when
 * there is nothing usable to split.
 */
#include "bus/introspect.h"

#include <gtest/gtest.h>

namespace orrery::bus {
namespace {

// One node with every kind of element, each in the form the two programs'
// documents rely on: members without arguments as element pairs, unnamed
// arguments and directions left out, properties with and without
// annotations, attribute values escaped.
TEST(IntrospectionWriter, WritesEveryElementInItsForm) {
  InterfaceDesc iface;
  iface.name = "com.example.Obj";
  // The three methods cover no children, arguments only and annotations only. The first argument
  // has no name, so its name attribute must be missing below.
  iface.methods = {{"Empty", {}, {}},
                   {"Both", {{"", "s", "in"}, {"out_name", "a{sv}", "out"}}, {}},
                   {"Marked", {}, {{"org.example.Deprecated", "true"}}}};
  // The first argument has a name but no direction and the second the reverse, so each attribute
  // is shown to be dropped independently.
  iface.signals = {{"Gone", {}, {}}, {"Changed", {{"what", "s", ""}, {"", "i", "out"}}, {}}};
  iface.properties = {{"Plain", "b", "read", {}},
                      {"Noted", "s", "readwrite", {{kEmitsChangedSignal, "const"}}}};
  // Contains all five characters that Escape replaces.
  iface.annotations = {{"org.example.Note", "a<b>&\"c'd\""}};
  NodeDesc node;
  node.name = "com.example.Obj";
  node.interfaces = {iface};
  node.children = {"child"};

  const std::string body = R"xml(<node name="com.example.Obj">
  <interface name="com.example.Obj">
    <method name="Empty">
    </method>
    <method name="Both">
      <arg type="s" direction="in"/>
      <arg name="out_name" type="a{sv}" direction="out"/>
    </method>
    <method name="Marked">
      <annotation name="org.example.Deprecated" value="true"/>
    </method>
    <signal name="Gone">
    </signal>
    <signal name="Changed">
      <arg name="what" type="s"/>
      <arg type="i" direction="out"/>
    </signal>
    <property name="Plain" type="b" access="read"/>
    <property name="Noted" type="s" access="readwrite">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="const"/>
    </property>
    <annotation name="org.example.Note" value="a&lt;b&gt;&amp;&quot;c&apos;d&quot;"/>
  </interface>
  <node name="child"/>
</node>
)xml";
  const std::string doctype =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n";
  const std::string dtd = "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";
  // The node still has its default doctype, kIndented, hence the extra space before the second
  // line.
  EXPECT_EQ(ToXML(node), doctype + " " + dtd + body);
  node.doctype = Doctype::kFlush;
  EXPECT_EQ(ToXML(node), doctype + dtd + body);

  // The doctype remains kFlush from the step above; only the name, interfaces and children are
  // removed.
  node.name.clear();
  node.interfaces.clear();
  node.children.clear();
  EXPECT_EQ(ToXML(node), doctype + dtd + "<node>\n</node>\n");
}

TEST(IntrospectionWriter, ArgumentsFollowTheSignature) {
  // Containers stay whole: the ten characters split into s, a{sv} and (is), not into single
  // letters.
  EXPECT_EQ(ArgsOf("sa{sv}(is)", "in"),
            (std::vector<ArgDesc>{{"", "s", "in"}, {"", "a{sv}", "in"}, {"", "(is)", "in"}}));
  EXPECT_TRUE(ArgsOf("", "out").empty());
  // The unclosed dictionary yields no arguments at all, not a partial list.
  EXPECT_TRUE(ArgsOf("a{s", "out").empty());
}

}  // namespace
}  // namespace orrery::bus
