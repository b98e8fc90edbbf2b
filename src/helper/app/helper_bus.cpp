#include "app/helper_bus.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "app/localbind.h"
#include "app/nimoid.h"
#include "base/log.h"
#include "bus/errors.h"
#include "bus/hardware_codec.h"
#include "bus/identity.h"
#include "callers/caller.h"
#include "callers/caller_limit.h"
#include "developermode/privacy.h"
#include "net/errno.h"
#include "props/exports.h"
#include "props/introspect.h"

namespace orrery::helper {
namespace {

constexpr std::uint32_t kNameFlagDoNotQueue = 4;
constexpr std::uint32_t kPrimaryOwner = 1;

struct HelperMethod {
  const char* name;
  const char* in;  // the bus arguments; the caller's name is not one
  const char* out;
  std::function<bus::Reply(Helper&, const bus::Message&)> call;
  // Instead of call, for a method that answers later (after polkit).
  std::function<void(Helper&, const bus::Message&, const bus::Responder&)> defer = {};
};

// The error of a method that answers with its own error name and one text.
bus::Reply Named(const char* method, const std::string& text) {
  return bus::Reply::Err(std::string(kHelperInterface) + "." + method, text);
}

// The coded form (org.freedesktop.DBus.Error.Failed with the JSON body).
bus::Reply Coded(const Error& e) {
  auto w = bus::GenErrorByErr(e);
  return bus::Reply::Err(w.name, w.body);
}

const std::string& Arg(const bus::Message& call, std::size_t i) { return *call.args[i].AsString(); }

void EnableDeveloperMode(Helper& h, const bus::Message& call, const bus::Responder& reply) {
  h.EnableDeveloperMode(call.sender, *call.args[0].AsBytes(),
                        [reply](std::optional<devmode::ErrCode> code) {
                          reply.Send(code ? Named("EnableDeveloperMode", devmode::String(*code))
                                          : bus::Reply::Return());
                        });
}

bus::Reply ConfirmPrivacy(Helper& h, const bus::Message& call) {
  // The record counts against the caller's user ID (its quota).
  auto uid = bus::GetConnUID(h.Conn(), call.sender);
  if (!uid) return Named("ConfirmPrivacy", uid.error().Text());
  if (auto r = developermode::ConfirmPrivacy(Arg(call, 0), *uid); !r)
    return Named("ConfirmPrivacy", r.error().Text());
  return bus::Reply::Return();
}

bus::Reply HasConfirmPrivacy(Helper&, const bus::Message& call) {
  auto r = developermode::HasConfirmPrivacy(Arg(call, 0));
  if (!r) return Named("HasConfirmPrivacy", r.error().Text());
  return bus::Reply::Return({bus::Value(*r)});
}

bus::Reply NIMOID(Helper& h, const bus::Message&) {
  auto id = LoadNIMOId(h.MachineID());
  if (!id) return Coded(id.error());
  return bus::Reply::Return({bus::Value(*id)});
}

// The local-bind calls: arguments, then the caller, then the server.
bus::Reply LocalBindCheck(Helper& h, const bus::Message& call) {
  const std::string& nimoid = Arg(call, 0);
  const std::string& uuid = Arg(call, 1);
  if (nimoid.empty() || uuid.empty()) return Coded(errno_::ErrParamInvalid);
  if (auto ok = callers::CheckCaller(h.Conn(), call.sender, callers::kLocalBindCallers); !ok)
    return Coded(ok.error());
  auto known = DoCheckNIMOID(nimoid);
  if (!known) return Coded(known.error());
  if (!*known) return Coded(errno_::ErrNimoID);
  auto ubid = DoCheckBind(nimoid, uuid);
  if (!ubid) return Coded(ubid.error());
  LOG_INFO("call method ..................");
  return bus::Reply::Return({bus::Value(*ubid)});
}

bus::Reply SendResetCaptcha(Helper& h, const bus::Message& call) {
  const std::string& ubid = Arg(call, 0);
  const std::string& account = Arg(call, 1);
  if (ubid.empty() || account.empty()) return Coded(errno_::ErrParamInvalid);
  if (auto ok = callers::CheckCaller(h.Conn(), call.sender, callers::kResetCaptchaCallers); !ok)
    return Coded(ok.error());
  auto cd = DoSendResetCaptcha(ubid, account);
  if (!cd) return Coded(cd.error());
  return bus::Reply::Return({bus::Value(*cd)});
}

bus::Reply VerifyResetCaptcha(Helper& h, const bus::Message& call) {
  const std::string& ubid = Arg(call, 0);
  const std::string& account = Arg(call, 1);
  const std::string& code = Arg(call, 2);
  if (ubid.empty() || account.empty() || code.empty()) return Coded(errno_::ErrParamInvalid);
  if (auto ok = callers::CheckCaller(h.Conn(), call.sender, callers::kResetCaptchaCallers); !ok)
    return Coded(ok.error());
  auto passed = DoVerifyResetCaptcha(ubid, account, code);
  if (!passed) return Coded(passed.error());
  return bus::Reply::Return({bus::Value(*passed)});
}

const std::vector<HelperMethod>& Methods() {
  static const auto* methods = new std::vector<HelperMethod>{
      {"ConfirmPrivacy", "s", "", ConfirmPrivacy},
      {"EnableDeveloperMode", "ay", "", nullptr, EnableDeveloperMode},
      {"GetHardware", "", "(sssssbxxss(ssssssssssss))",
       [](Helper& h, const bus::Message&) {
         return bus::Reply::Return({bus::ToValue(h.GetHardware())});
       }},
      {"HasConfirmPrivacy", "s", "b", HasConfirmPrivacy},
      {"IsDeveloperMode", "", "b",
       [](Helper& h, const bus::Message&) {
         return bus::Reply::Return({bus::Value(h.IsDeveloperMode())});
       }},
      {"LocalBindCheck", "ss", "s", LocalBindCheck},
      {"NIMOID", "", "s", NIMOID},
      {"SendResetCaptcha", "ss", "i", SendResetCaptcha},
      {"VerifyResetCaptcha", "sss", "b", VerifyResetCaptcha},
  };
  return *methods;
}

bool HandleHelperCall(Helper& helper, const bus::Message& call, const bus::Responder& reply) {
  const auto& methods = Methods();
  auto it = std::find_if(methods.begin(), methods.end(),
                         [&](const HelperMethod& m) { return call.member == m.name; });
  if (it == methods.end()) return false;
  if (call.signature != it->in) {
    reply.Send(bus::Reply::Err(bus::kErrInvalidArgs, "Invalid arguments \"" + call.signature +
                                                         "\" for " + call.member + ", want \"" +
                                                         it->in + "\""));
  } else if (it->defer) {
    it->defer(helper, call, reply);
  } else {
    reply.Send(it->call(helper, call));
  }
  return true;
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
  // Every call counts against its user's bound until answered.
  auto limit = std::make_shared<callers::CallerLimit>(conn, callers::kMaxCallsPerUser);
  if (auto r = props::SetCallGate(conn, kHelperPath,
                                  [limit](const bus::Message& call, const bus::Responder& reply,
                                          std::function<void()> admitted) {
                                    limit->Admit(call, reply, std::move(admitted));
                                  });
      !r) {
    LOG_ERROR("Failed to export dbus object: {}", r.error().Text());
    return r;
  }
  std::weak_ptr<Helper> weak = helper;
  auto exported = props::ExportInterface(
      conn, kHelperPath, kHelperInterface,
      props::DeferringHandler([weak](const bus::Message& call, const bus::Responder& reply) {
        auto h = weak.lock();
        return h && HandleHelperCall(*h, call, reply);
      }));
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
