// The service framework of the session services. A service implements
// DBusCore (its name, path, interface, method table, property table and
// signal list) and embeds a DBusProxy, which exports it (SetupDBus), emits
// property changes and signals, and builds bus errors. The method table
// (Method, MethodTable) is the helper's too.
//
// Method handlers run on worker threads, several at once, except those the
// method table marks OnLoop, which answer on the event loop thread. A
// handler answers with its return value, or later through its last
// parameter, a Deferred (from any thread, after an asynchronous call).
// Property fields are read by Properties.Get/GetAll under the proxy's
// property lock; the setters (SetStrProp & co.) take the same lock, and a
// service that assigns a published field directly takes PropLock() for the
// assignment. Get, GetAll, Introspect and the error replies to calls that
// name no method are answered on the loop thread (a worker takes over when
// the property lock is busy), so reading a property costs no thread
// hand-off.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <tl/expected.hpp>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "bus/connection.h"
#include "bus/errors.h"
#include "bus/introspect.h"
#include "bus/value.h"

namespace orrery::bus {

class CallMonitor;

// First parameter of a handler that wants the caller's unique bus name; it
// is filled from the message and is not part of the method's signature.
struct Sender {
  std::string name;
};

// What a handler returns: a value (or nothing) or the bus error.
template <typename T = void>
using MethodResult = tl::expected<T, WrapError>;

// The arguments of one method that carry secrets (passwords, codes, session
// identifiers). The call monitor reads them from the method table and logs
// them masked; nothing else needs to know a method's secrets.
struct SecretArgs {
  bool all = false;               // every argument
  std::vector<int> positions;     // arguments by position in the bus signature
  std::vector<std::string> keys;  // entries of a{sv} arguments, by key

  bool empty() const { return !all && positions.empty() && keys.empty(); }
};

struct MethodSpec {
  std::string name;
  std::string in_sig;
  std::string out_sig;
  // Exactly one is set: invoke answers with its result; invoke_deferred
  // answers through reply, once, at once or later from any thread.
  std::function<Reply(const Message& call)> invoke;
  std::function<void(const Message& call, const Responder& reply)> invoke_deferred;
  SecretArgs secrets;
  // Served on the event loop thread, without the hand-off to a worker and
  // back (see OnLoop).
  bool on_loop = false;

  // Marks for the method table: Method("Checkpwd", ...).Secret({0}),
  // Method("OnAuthorized", ...).SecretAll(), Method("Set", ...).SecretKey("session_id").
  MethodSpec Secret(std::initializer_list<int> positions) && {
    secrets.positions.insert(secrets.positions.end(), positions);
    return std::move(*this);
  }
  MethodSpec SecretAll() && {
    secrets.all = true;
    return std::move(*this);
  }
  MethodSpec SecretKey(std::string key) && {
    secrets.keys.push_back(std::move(key));
    return std::move(*this);
  }
  // Marks a handler that never blocks: no bus call, no file, network or
  // keyring access, no lock that is held across any of those. It answers on
  // the event loop thread, where a blocking handler would stall every
  // connection of the process. Only for handlers that answer at once.
  MethodSpec OnLoop() && {
    on_loop = true;
    return std::move(*this);
  }
};
using MethodTable = std::vector<MethodSpec>;

// The methods' descriptions for the introspection document: sorted by
// name, arguments by type and direction (in, then out).
std::vector<MethodDesc> MethodDescs(const MethodTable& methods);

using SignalArg = ArgDesc;  // direction "out" or empty
struct SignalSpec {
  std::string name;
  std::vector<SignalArg> args;
};

enum class EmitMode { kTrue, kInvalidates, kConst, kFalse };

// One property: a live view of the service field that holds it.
struct PropEntry {
  std::string signature;
  std::function<Value()> read;
  std::function<bool(const Value&)> write;  // writable properties: convert and assign
  bool writable = false;
  EmitMode emit = EmitMode::kTrue;
  std::function<void(const std::string& name, const Value& value)> on_change;
};
// interface name → property name → entry
using PropSpec = std::map<std::string, std::map<std::string, PropEntry>>;

class DBusCore {
 public:
  virtual ~DBusCore() = default;
  virtual std::string GetDBusInterface() const = 0;
  virtual std::string GetDBusName() const = 0;
  virtual std::string GetDBusPath() const = 0;
  virtual PropSpec MakePropSpec() = 0;
  virtual std::vector<SignalSpec> MakeSignals() = 0;
  // The bus methods (C++ has no reflection, so the service lists them).
  virtual MethodTable MakeMethods() = 0;
};

// ---------------------------------------------------------------------------
// Property entries over service fields. The field must outlive the export.

template <typename T>
struct Codec<std::optional<T>> {
  static std::string Sig() { return Codec<T>::Sig(); }
  static Value To(const std::optional<T>& v) { return v ? Codec<T>::To(*v) : Codec<T>::To(T{}); }
  static bool From(const Value& v, std::optional<T>& out) {
    T t{};
    if (!Codec<T>::From(v, t)) return false;
    out = std::move(t);
    return true;
  }
};

template <typename T>
PropEntry Prop(T* field, bool writable = false) {
  PropEntry e;
  e.signature = Codec<T>::Sig();
  e.read = [field] { return Codec<T>::To(*field); };
  e.writable = writable;
  if (writable) {
    e.write = [field](const Value& v) {
      T t{};
      if (!Codec<T>::From(v, t)) return false;
      *field = std::move(t);
      return true;
    };
  }
  return e;
}

// ---------------------------------------------------------------------------
// Method table entries from C++ callables.

namespace detail {

template <typename R>
struct ReturnTraits;

template <>
struct ReturnTraits<WrapError> {
  static std::string Sig() { return ""; }
  static Reply ToReply(const WrapError& e) {
    return e ? Reply::Err(e.name, e.body) : Reply::Return();
  }
};

template <typename T>
struct ReturnTraits<tl::expected<T, WrapError>> {
  static std::string Sig() {
    if constexpr (std::is_void_v<T>) {
      return "";
    } else {
      return Codec<T>::Sig();
    }
  }
  static Reply ToReply(const tl::expected<T, WrapError>& r) {
    if (!r)
      return r.error() ? Reply::Err(r.error().name, r.error().body) : Reply::Err(kErrFailed, "");
    if constexpr (std::is_void_v<T>) {
      return Reply::Return();
    } else {
      return Reply::Return({Codec<T>::To(*r)});
    }
  }
};

}  // namespace detail

// Last parameter of a handler that answers later: the handler returns void
// and answers through it once, at once or later, from any thread (later
// answers are ignored). T is what the method returns, as in MethodResult<T>,
// and gives the output signature. A call whose every copy of it is gone
// unanswered gets org.freedesktop.DBus.Error.Failed "no reply".
template <typename T = void>
class Deferred {
 public:
  Deferred() = default;
  explicit Deferred(Responder reply) : reply_(std::move(reply)) {}

  void Send(const MethodResult<T>& result) const {
    reply_.Send(detail::ReturnTraits<MethodResult<T>>::ToReply(result));
  }
  // For methods without a result: the empty error is success.
  void Send(const WrapError& error) const requires std::is_void_v<T> {
    reply_.Send(detail::ReturnTraits<WrapError>::ToReply(error));
  }

 private:
  Responder reply_;
};

namespace detail {

template <typename T>
constexpr bool kIsSender = std::is_same_v<std::decay_t<T>, Sender>;

template <typename T>
struct DeferredOf {
  static constexpr bool kIs = false;
};
template <typename T>
struct DeferredOf<Deferred<T>> {
  static constexpr bool kIs = true;
  using Out = T;
};
template <typename T>
constexpr bool kIsDeferred = DeferredOf<std::decay_t<T>>::kIs;

template <typename T>
std::string ArgSig() {
  if constexpr (kIsSender<T> || kIsDeferred<T>) {
    return "";
  } else {
    return Codec<std::decay_t<T>>::Sig();
  }
}

// The handler's arguments from the call: the caller's name for a first
// Sender, reply for a last Deferred, the bus arguments for the rest. An
// error reply when the call's arguments do not fit.
template <typename... A>
std::optional<Reply> FillArgs(const Message& call, const Responder& reply,
                              std::tuple<std::decay_t<A>...>& args) {
  using Args = std::tuple<std::decay_t<A>...>;
  constexpr std::size_t kOffset = [] {
    if constexpr (sizeof...(A) > 0) {
      return kIsSender<std::tuple_element_t<0, Args>> ? std::size_t{1} : std::size_t{0};
    } else {
      return std::size_t{0};
    }
  }();
  constexpr std::size_t kBusArgs =
      (std::size_t{0} + ... + (kIsSender<A> || kIsDeferred<A> ? 0 : 1));
  if (call.args.size() != kBusArgs) return Reply::Err(kErrInvalidArgs, "wrong number of arguments");
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto fill = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      using T = std::tuple_element_t<J, Args>;
      if constexpr (kIsSender<T>) {
        std::get<J>(args).name = call.sender;
        return true;
      } else if constexpr (kIsDeferred<T>) {
        std::get<J>(args) = T(reply);
        return true;
      } else {
        return Codec<T>::From(call.args[J - kOffset], std::get<J>(args));
      }
    };
    (void)fill;
    return (fill(std::integral_constant<std::size_t, I>{}) && ...);
  }
  (std::index_sequence_for<A...>{});
  if (!ok) return Reply::Err(kErrInvalidArgs, "arguments do not match the method signature");
  return std::nullopt;
}

// Whether the handler answers later: its last parameter is a Deferred.
template <typename... A>
constexpr bool AnswersLater() {
  if constexpr (sizeof...(A) == 0) {
    return false;
  } else {
    return kIsDeferred<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>;
  }
}

template <typename R, typename... A>
MethodSpec MakeMethod(std::string name, std::function<R(A...)> fn) {
  using Args = std::tuple<std::decay_t<A>...>;
  constexpr bool kLater = AnswersLater<A...>();
  static_assert((std::size_t{0} + ... + (kIsDeferred<A> ? 1 : 0)) == (kLater ? 1 : 0),
                "a Deferred is the handler's last parameter");
  MethodSpec method;
  method.name = std::move(name);
  method.in_sig = (std::string() + ... + ArgSig<A>());
  if constexpr (kLater) {
    static_assert(std::is_void_v<R>, "a handler that answers later returns void");
    using Last = std::decay_t<std::tuple_element_t<sizeof...(A) - 1, Args>>;
    method.out_sig = ReturnTraits<MethodResult<typename DeferredOf<Last>::Out>>::Sig();
    method.invoke_deferred = [fn = std::move(fn)](const Message& call, const Responder& reply) {
      Args args;
      if (auto bad = FillArgs<A...>(call, reply, args)) return reply.Send(std::move(*bad));
      std::apply(fn, std::move(args));
    };
  } else {
    method.out_sig = ReturnTraits<R>::Sig();
    method.invoke = [fn = std::move(fn)](const Message& call) -> Reply {
      Args args;
      if (auto bad = FillArgs<A...>(call, Responder(), args)) return std::move(*bad);
      return ReturnTraits<R>::ToReply(std::apply(fn, std::move(args)));
    };
  }
  return method;
}

}  // namespace detail

// Method("Name", callable): the signature follows the callable's parameter
// and return types (MethodResult<T> or WrapError; or void with a last
// parameter Deferred<T>).
template <typename F>
MethodSpec Method(std::string name, F fn) {
  return detail::MakeMethod(std::move(name), std::function(std::move(fn)));
}

template <typename C, typename R, typename... A>
MethodSpec Method(std::string name, C* obj, R (C::*fn)(A...)) {
  return detail::MakeMethod(std::move(name), std::function<R(A...)>([obj, fn](A... a) -> R {
                              return (obj->*fn)(std::forward<A>(a)...);
                            }));
}

// ---------------------------------------------------------------------------

class DBusProxy {
 public:
  DBusProxy();
  ~DBusProxy();
  DBusProxy(const DBusProxy&) = delete;
  DBusProxy& operator=(const DBusProxy&) = delete;

  // Exports the service: methods, properties, introspection, the name
  // (do-not-queue), then stores core and connection and, while debug
  // logging is on, starts the call monitor. The first failure is returned
  // and nothing later is done.
  Result<> SetupDBus(ConnPtr conn, DBusCore* core);

  // PropertiesChanged with exactly this one property and an empty
  // invalidated list. Before SetupDBus it only logs.
  void Emit(const std::string& name, const Value& value);

  void SetStrProp(std::string& field, const std::string& name, std::string value);
  void SetBoolProp(bool& field, const std::string& name, bool value);
  void SetInt64Prop(std::int64_t& field, const std::string& name, std::int64_t value);
  // Deep equality; an absent map differs from an empty one.
  void SetMapProp(std::optional<VariantMap>& field, const std::string& name,
                  std::optional<VariantMap> value);

  // "<interface>.<name>" with one argument: the values as av.
  Result<> SignalEmit(const std::string& name, std::vector<Value> values);

  // The method error: "<interface>.<method>" where method is the bus method
  // being served on this thread; the body is the error's text.
  WrapError NewError(const Error& err,
                     std::source_location where = std::source_location::current()) const;
  WrapError NewError(const Result<>& r,
                     std::source_location where = std::source_location::current()) const;

  // Held while assigning a published field directly.
  std::unique_lock<std::mutex> PropLock() { return std::unique_lock(prop_mu_); }

  ConnPtr conn() const;
  DBusCore* core() const;

  // The introspection document of a service (also served on the bus).
  static std::string IntrospectXml(const std::string& bus_name, const std::string& interface,
                                   const MethodTable& methods,
                                   const std::vector<SignalSpec>& signals,
                                   const std::map<std::string, PropEntry>& props);

 private:
  struct Exported;
  // On the event loop (reply empty), nullopt leaves the call to a worker;
  // on a worker, nullopt means the method answers through reply.
  std::optional<Reply> Dispatch(const std::shared_ptr<Exported>& ex, const Message& call,
                                const Responder& reply, bool on_loop);
  std::optional<Reply> DispatchProperties(const std::shared_ptr<Exported>& ex, const Message& call,
                                          bool on_loop);

  mutable std::mutex mu_;  // guards conn_, core_, interface_, exported_, monitor_
  std::string interface_;
  ConnPtr conn_;
  DBusCore* core_ = nullptr;
  std::shared_ptr<Exported> exported_;
  std::shared_ptr<CallMonitor> monitor_;
  std::mutex prop_mu_;  // guards every published field of the service
};

// ---------------------------------------------------------------------------
// Signal watchers.

// One watcher of the signals a match rule selects: the match (installed on
// the loop thread) puts each signal into a queue of a fixed depth, dropping
// it when the queue is full so that the loop never waits (one warning per
// run of drops), and
// one background task under the crash guard `guard` hands the signals to the
// handler in arrival order. Destruction removes the match and ends the task
// once it has finished the signal in hand; a service keeps its watchers for
// as long as it lives.
class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(SignalWatch&&) noexcept = default;
  SignalWatch& operator=(SignalWatch&& o) noexcept;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() { Stop(); }

  void Stop();
  explicit operator bool() const { return static_cast<bool>(slot_); }

 private:
  friend Result<SignalWatch> WatchSignals(const ConnPtr& conn, const std::string& rule,
                                          std::size_t depth, std::string guard,
                                          std::function<void(const Message&)> handle);
  struct Queue;
  Slot slot_;
  std::shared_ptr<Queue> queue_;
};

// Adds the match and starts the watcher's task. A failure to add the match is
// returned and starts nothing.
Result<SignalWatch> WatchSignals(const ConnPtr& conn, const std::string& rule, std::size_t depth,
                                 std::string guard, std::function<void(const Message&)> handle);

// The bus method being served on the calling thread ("" outside handlers).
const std::string& CurrentMethod();

}  // namespace orrery::bus
