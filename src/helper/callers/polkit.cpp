/*
 * Asks polkit whether a caller may perform an action and turns the answer into success or an
 * error. checkAuth builds on checkAuthByPolkit, which sends the request; the reply is decoded in
 * the callback and handed to done. An object shared with that callback keeps the count of waiting
 * checks raised until the callback is gone. If the connection cannot be opened, done runs on the
 * calling thread before the function returns.
 */
#include "callers/polkit.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.h"
#include "bus/connection.h"
#include "runtime/idle.h"

namespace orrery::helper::callers {
namespace {

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kPolkitInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr std::uint32_t kAllowUserInteraction = 1;

// Atomic because a check may start on one thread and end on another.
std::atomic<int> g_waiting{0};

// The proxy's own system-bus connection, kept for the process.
Result<bus::ConnPtr> PolkitBus() {
  static std::mutex mu;
  // Never deleted, so the connection is not torn down by static destructors at exit.
  static auto* conn = new bus::ConnPtr;
  // Held while opening too, so callers that arrive together share one connection instead of each
  // opening their own.
  std::lock_guard lock(mu);
  // A connection that has closed is replaced on the next use; if opening fails, a later call tries
  // again.
  if (*conn && (*conn)->IsOpen()) return *conn;
  auto opened = bus::Connection::Open(bus::Connection::Kind::kSystem, bus::IdleRule::kNone);
  if (!opened) return tl::unexpected(opened.error());
  *conn = *opened;
  return *conn;
}

// Counts a waiting check; its end is activity, so the idle period starts
// over from the answer.
class Waiting {
 public:
  Waiting() { ++g_waiting; }
  ~Waiting() {
    --g_waiting;
    runtime::MarkActivity();
  }
  // A copy would lower the count twice for one increment.
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};

Result<AuthorizationResult> ReadAuthorization(Result<bus::Message> reply) {
  if (!reply) {
    LOG_ERROR("call check auth failed, err: {}", reply.error().Text());
    return tl::unexpected(reply.error());
  }
  // (bba{ss}); a map of variants is taken as well.
  const std::vector<bus::Value>* fields =
      reply->args.size() == 1 ? reply->args[0].Items() : nullptr;
  std::optional<bus::VariantMap> details;
  // The third field is touched only once the count is known to be three.
  if (fields && fields->size() == 3) details = (*fields)[2].AsMap();
  // AsBool is tested here for holding a boolean at all, not for its value, so a refusal of false,
  // false passes as a well-formed reply. The dereferences below rely on this test.
  if (!fields || fields->size() != 3 || !(*fields)[0].AsBool() || !(*fields)[1].AsBool() ||
      !details) {
    Error e("unexpected CheckAuthorization reply of signature \"" + reply->signature + "\"");
    LOG_ERROR("call check auth failed, err: {}", e.Text());
    return Fail(std::move(e));
  }
  AuthorizationResult result{*(*fields)[0].AsBool(), *(*fields)[1].AsBool(), std::move(*details)};
  LOG_DEBUG("call check auth success, ret: {}", reply->args[0].ToString());
  return result;
}

}  // namespace

int PolkitChecksWaiting() { return g_waiting.load(); }

void checkAuthByPolkit(const std::string& action, const std::string& bus_name,
                       std::function<void(Result<AuthorizationResult>)> done) {
  auto conn = PolkitBus();
  if (!conn) {
    LOG_ERROR("dbus.SystemBus fail err={}", conn.error().Text());
    return done(tl::unexpected(conn.error()));
  }
  // Polkit gets the caller as a bus name, not as a process ID.
  const bus::Value subject = bus::Value::Struct(
      {bus::Value("system-bus-name"), bus::Value(bus::VariantMap{{"name", bus::Value(bus_name)}})});
  // An empty dictionary has no entry to take its types from, so key and value signatures are
  // given.
  const bus::Value no_details = bus::Value::Dict("s", "s", {});
  // Made before the call is sent, so the check counts from the start. Copies of the callback share
  // this one object, and the count falls once, when the last copy goes, even if the callback never
  // ran.
  auto waiting = std::make_shared<Waiting>();
  (*conn)->CallAsync(
      kPolkitName, kPolkitPath, kPolkitInterface, "CheckAuthorization",
      {subject, bus::Value(action), no_details, bus::Value(kAllowUserInteraction), bus::Value("")},
      [waiting, done = std::move(done)](Result<bus::Message> reply) mutable {
        auto result = ReadAuthorization(std::move(reply));
        done(std::move(result));
      },
      kPolkitTimeout);
}

Result<std::string> getDetailsKey(const bus::VariantMap& details, const std::string& key) {
  auto it = details.find(key);
  if (it == details.end()) return Fail("key dont exist in details");
  const std::string* text = it->second.AsString();
  // A value that is present but not text gives an empty string, not an error; checkAuth then
  // treats it as not dismissed.
  return text ? *text : std::string();
}

void checkAuth(const std::string& action, const std::string& bus_name,
               std::function<void(Result<>)> done) {
  // The name is copied into the callback because the caller's string may be gone when the answer
  // comes.
  checkAuthByPolkit(
      action, bus_name, [bus_name, done = std::move(done)](Result<AuthorizationResult> result) {
        if (!result) {
          LOG_ERROR("checkAuthByPolkit fail err={},sysBusName={}", result.error().Text(), bus_name);
          return done(tl::unexpected(result.error()));
        }
        // Only this member grants access; IsChallenge is not consulted.
        if (result->IsAuthorized) return done({});
        auto dismissed = getDetailsKey(result->Details, "polkit.dismissed");
        // The empty error text is the signal for a dismissed dialog, so callers can tell it from a
        // refusal. A missing key or an empty value falls through to the general failure.
        if (dismissed && !dismissed->empty()) return done(Fail(""));
        // The log shows "<nil>" when the key was there but empty, and the lookup error when it was
        // absent.
        LOG_ERROR("getDetailsKey fail err={},sysBusName={},inf={}",
                  dismissed ? "<nil>" : dismissed.error().Text(), bus_name,
                  dismissed ? *dismissed : std::string());
        done(Fail("Policykit authentication failed"));
      });
}

}  // namespace orrery::helper::callers
