#include "app/helper_bus.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "base/log.h"
#include "bus/errors.h"
#include "bus/hardware_codec.h"
#include "props/exports.h"
#include "props/introspect.h"

namespace orrery::helper {
namespace {

constexpr std::uint32_t kNameFlagDoNotQueue = 4;
constexpr std::uint32_t kPrimaryOwner = 1;

// Methods whose bodies are not part of this build answer with this text,
// in the error form their callers expect.
constexpr const char* kNotImplemented = "not implemented";

struct HelperMethod {
  const char* name;
  const char* in;  // the bus arguments; the caller's name is not one
  const char* out;
  std::function<bus::Reply(Helper&, const bus::Message&)> call;
};

bus::Reply Named(const char* method) {
  return bus::Reply::Err(std::string(kHelperInterface) + "." + method, kNotImplemented);
}

bus::Reply Coded() {
  auto e = bus::GenErrorByErr(Error(kNotImplemented));
  return bus::Reply::Err(e.name, e.body);
}

const std::vector<HelperMethod>& Methods() {
  static const auto* methods = new std::vector<HelperMethod>{
      {"ConfirmPrivacy", "s", "",
       [](Helper&, const bus::Message&) { return Named("ConfirmPrivacy"); }},
      {"EnableDeveloperMode", "ay", "",
       [](Helper&, const bus::Message&) { return Named("EnableDeveloperMode"); }},
      {"GetHardware", "", "(sssssbxxss(ssssssssssss))",
       [](Helper& h, const bus::Message&) {
         return bus::Reply::Return({bus::ToValue(h.GetHardware())});
       }},
      {"HasConfirmPrivacy", "s", "b",
       [](Helper&, const bus::Message&) { return Named("HasConfirmPrivacy"); }},
      {"IsDeveloperMode", "", "b",
       [](Helper& h, const bus::Message&) {
         return bus::Reply::Return({bus::Value(h.IsDeveloperMode())});
       }},
      {"LocalBindCheck", "ss", "s", [](Helper&, const bus::Message&) { return Coded(); }},
      {"NIMOID", "", "s", [](Helper&, const bus::Message&) { return Coded(); }},
      {"SendResetCaptcha", "ss", "i", [](Helper&, const bus::Message&) { return Coded(); }},
      {"VerifyResetCaptcha", "sss", "b", [](Helper&, const bus::Message&) { return Coded(); }},
  };
  return *methods;
}

std::optional<bus::Reply> HandleHelperCall(Helper& helper, const bus::Message& call) {
  const auto& methods = Methods();
  auto it = std::find_if(methods.begin(), methods.end(),
                         [&](const HelperMethod& m) { return call.member == m.name; });
  if (it == methods.end()) return std::nullopt;
  if (call.signature != it->in) {
    return bus::Reply::Err(bus::kErrInvalidArgs, "Invalid arguments \"" + call.signature +
                                                     "\" for " + call.member + ", want \"" +
                                                     it->in + "\"");
  }
  return it->call(helper, call);
}

}  // namespace

std::string IntrospectionXML(props::Property& property) {
  props::InterfaceDesc helper_iface;
  helper_iface.name = kHelperInterface;
  for (const auto& m : Methods()) {
    props::MethodDesc d{m.name, props::ArgsOf(m.in, "in"), {}};
    for (auto& a : props::ArgsOf(m.out, "out")) d.args.push_back(std::move(a));
    helper_iface.methods.push_back(std::move(d));
  }
  std::sort(helper_iface.methods.begin(), helper_iface.methods.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  helper_iface.properties = property.Introspection();
  props::Node node;
  node.name = kHelperName;
  node.interfaces = {std::move(helper_iface), property.Interface()};
  return props::ToXML(node);
}

Result<> setupDBus(const std::shared_ptr<Helper>& helper) {
  const auto& conn = helper->Conn();
  std::weak_ptr<Helper> weak = helper;
  auto exported =
      props::ExportInterface(conn, kHelperPath, kHelperInterface,
                             [weak](const bus::Message& call) -> std::optional<bus::Reply> {
                               auto h = weak.lock();
                               if (!h) return std::nullopt;
                               return HandleHelperCall(*h, call);
                             });
  if (!exported) {
    LOG_ERROR("Failed to export dbus object: {}", exported.error().Text());
    return exported;
  }

  auto property = props::NewProperty(helper.get());
  if (!property) {
    LOG_ERROR("Failed to export dbus object props : {}", property.error().Text());
    return tl::unexpected(property.error());
  }
  auto multi = props::NewMultiProp();
  auto added = multi->Add(kHelperInterface, helper.get());
  if (!added) {
    LOG_ERROR("Failed to export dbus object props : {}", added.error().Text());
    return tl::unexpected(added.error());
  }
  (*added)->SetGetTrigger([weak](const std::string& name) -> Result<> {
    auto h = weak.lock();
    if (!h) return {};
    return h->getPropertyTrigger(name);
  });
  helper->SetProperty(*added);

  const std::string xml = IntrospectionXML(**property);
  auto introspect =
      props::ExportInterface(conn, kHelperPath, bus::kIntrospectableInterface,
                             [xml](const bus::Message& call) -> std::optional<bus::Reply> {
                               if (call.member != "Introspect") return std::nullopt;
                               return bus::Reply::Return({bus::Value(xml)});
                             });
  if (!introspect) {
    LOG_ERROR("Failed to introspecte: {}", introspect.error().Text());
    return introspect;
  }

  if (auto r = multi->Export(conn, kHelperPath); !r)
    LOG_FATAL("export service props to dbus fail:{}", r.error().Text());

  auto reply = conn->RequestName(kHelperName, kNameFlagDoNotQueue);
  if (!reply) {
    LOG_ERROR("Failed to request dbus name: {}", reply.error().Text());
    return tl::unexpected(reply.error());
  }
  if (*reply != kPrimaryOwner) {
    Error e(fmt::format("name {} already obtain", kHelperName));
    LOG_ERROR("{}", e.Text());
    return tl::unexpected(e);
  }
  return {};
}

}  // namespace orrery::helper
