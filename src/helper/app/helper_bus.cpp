// The Helper's bus methods and their table. Shape of every handler: the
// argument check where it comes first (the local-bind and password-reset
// calls, developer mode), the caller check (executable, polkit, or the
// caller's user ID for its quota), then the logic of localbind.h, nimoid.h,
// developermode/ or the Helper itself. Each method answers in its own error
// form: the privacy and developer-mode methods with their own error name
// and one text (Named), the others in the coded form (GenErrorByErr).
#include "app/helper_bus.h"

#include <functional>
#include <vector>

#include "app/localbind.h"
#include "app/nimoid.h"
#include "base/log.h"
#include "bus/errors.h"
#include "bus/hardware_codec.h"
#include "bus/identity.h"
#include "bus/introspect.h"
#include "callers/caller.h"
#include "callers/caller_limit.h"
#include "callers/polkit.h"
#include "developermode/privacy.h"
#include "net/errno.h"
#include "props/exports.h"
#include "runtime/workers.h"

namespace orrery::helper {
namespace {

constexpr std::uint32_t kNameFlagDoNotQueue = 4;
constexpr std::uint32_t kPrimaryOwner = 1;

// The error of a method that answers with its own error name and one text.
bus::WrapError Named(const char* method, const std::string& text) {
  return bus::WrapError{std::string(kHelperInterface) + "." + method, text};
}

// The coded form (org.freedesktop.DBus.Error.Failed with the JSON body).
tl::unexpected<bus::WrapError> Coded(const Error& e) {
  return tl::unexpected(bus::GenErrorByErr(e));
}

// The document Introspect answers: node name "com.orrery.sync.Helper", the
// helper interface (methods by name, arguments by type and direction only,
// the DeveloperMode property) and org.freedesktop.DBus.Properties.
std::string IntrospectionXML(const bus::MethodTable& methods, props::Property& property) {
  bus::InterfaceDesc helper_iface;
  helper_iface.name = kHelperInterface;
  helper_iface.methods = bus::MethodDescs(methods);
  helper_iface.properties = property.Introspection();
  bus::NodeDesc node;
  node.name = kHelperName;
  node.interfaces = {std::move(helper_iface), property.Interface()};
  node.doctype = bus::Doctype::kFlush;
  return bus::ToXML(node);
}

}  // namespace

bus::WrapError Helper::ConfirmPrivacy(bus::Sender caller, std::string app) {
  // The record counts against the caller's user ID (its quota).
  auto uid = bus::GetConnUID(conn, caller.name);
  if (!uid) return Named("ConfirmPrivacy", uid.error().Text());
  if (auto r = developermode::ConfirmPrivacy(app, *uid); !r)
    return Named("ConfirmPrivacy", r.error().Text());
  return {};
}

bus::MethodResult<bool> Helper::HasConfirmPrivacy(std::string app) {
  auto r = developermode::HasConfirmPrivacy(app);
  if (!r) return tl::unexpected(Named("HasConfirmPrivacy", r.error().Text()));
  return *r;
}

// Nothing to do when developer mode is on already, whoever asks and with
// whatever argument; then the argument, then polkit. Polkit answers on the
// loop thread and the rest writes files, so a worker does it.
void Helper::EnableDeveloperMode(bus::Sender caller, std::vector<std::uint8_t> sig,
                                 bus::Deferred<> done) {
  auto answer = [done](std::optional<devmode::ErrCode> code) {
    done.Send(code ? Named("EnableDeveloperMode", devmode::String(*code)) : bus::WrapError{});
  };
  if (IsDeveloperMode()) return answer(std::nullopt);
  if (sig.empty()) return answer(devmode::ErrCode::InvalidArgs);
  callers::checkAuth(callers::kUserAdministrationAction, caller.name,
                     [self = shared_from_this(), blob = std::string(sig.begin(), sig.end()),
                      answer](Result<> auth) mutable {
                       runtime::Go("EnableDeveloperMode", [self, auth = std::move(auth),
                                                           blob = std::move(blob), answer] {
                         if (!auth) {
                           LOG_ERROR("utils.UserAdminCheck fail err={}", auth.error().Text());
                           return answer(devmode::ErrCode::NoPermission);
                         }
                         answer(self->enableAuthorized(blob));
                       });
                     });
}

bus::MethodResult<std::string> Helper::NIMOID() {
  auto id = LoadNIMOId(MachineID());
  if (!id) return Coded(id.error());
  return *id;
}

bus::MethodResult<std::string> Helper::LocalBindCheck(bus::Sender caller, std::string nimoid,
                                                      std::string uuid) {
  if (nimoid.empty() || uuid.empty()) return Coded(errno_::ErrParamInvalid);
  if (auto ok = callers::CheckCaller(conn, caller.name, callers::kLocalBindCallers); !ok)
    return Coded(ok.error());
  auto known = DoCheckNIMOID(nimoid);
  if (!known) return Coded(known.error());
  if (!*known) return Coded(errno_::ErrNimoID);
  auto ubid = DoCheckBind(nimoid, uuid);
  if (!ubid) return Coded(ubid.error());
  LOG_INFO("call method ..................");
  return *ubid;
}

bus::MethodResult<std::int32_t> Helper::SendResetCaptcha(bus::Sender caller, std::string ubid,
                                                         std::string account) {
  if (ubid.empty() || account.empty()) return Coded(errno_::ErrParamInvalid);
  if (auto ok = callers::CheckCaller(conn, caller.name, callers::kResetCaptchaCallers); !ok)
    return Coded(ok.error());
  auto cd = DoSendResetCaptcha(ubid, account);
  if (!cd) return Coded(cd.error());
  return *cd;
}

bus::MethodResult<bool> Helper::VerifyResetCaptcha(bus::Sender caller, std::string ubid,
                                                   std::string account, std::string code) {
  if (ubid.empty() || account.empty() || code.empty()) return Coded(errno_::ErrParamInvalid);
  if (auto ok = callers::CheckCaller(conn, caller.name, callers::kResetCaptchaCallers); !ok)
    return Coded(ok.error());
  auto passed = DoVerifyResetCaptcha(ubid, account, code);
  if (!passed) return Coded(passed.error());
  return *passed;
}

// The interface com.orrery.sync.Helper.
bus::MethodTable Helper::MakeMethods() {
  return {
      bus::Method("ConfirmPrivacy", this, &Helper::ConfirmPrivacy),
      bus::Method("EnableDeveloperMode", this, &Helper::EnableDeveloperMode),
      bus::Method("GetHardware",
                  [this]() -> bus::MethodResult<hardware::Hardware> { return GetHardware(); }),
      bus::Method("HasConfirmPrivacy", this, &Helper::HasConfirmPrivacy),
      bus::Method("IsDeveloperMode",
                  [this]() -> bus::MethodResult<bool> { return IsDeveloperMode(); }),
      bus::Method("LocalBindCheck", this, &Helper::LocalBindCheck),
      bus::Method("NIMOID", this, &Helper::NIMOID),
      bus::Method("SendResetCaptcha", this, &Helper::SendResetCaptcha),
      bus::Method("VerifyResetCaptcha", this, &Helper::VerifyResetCaptcha),
  };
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
  const bus::MethodTable methods = helper->MakeMethods();
  if (auto exported = props::ExportMethods(conn, kHelperPath, kHelperInterface, methods);
      !exported) {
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
  std::weak_ptr<Helper> weak = helper;
  (*added)->SetGetTrigger([weak](const std::string& name) -> Result<> {
    auto h = weak.lock();
    if (!h) return {};
    return h->getPropertyTrigger(name);
  });
  helper->SetProperty(*added);

  const std::string xml = IntrospectionXML(methods, **property);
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
