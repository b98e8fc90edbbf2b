// Bus connections. Every sd-bus object lives on the event loop thread
// (runtime::EventLoop::Main()); the methods below may be called from any thread
// and post their work to the loop. A blocking Call waits for its reply on
// the calling thread while the loop goes on serving, so a method handler (a
// worker) may call another service of the same process.
//
// Exported objects: a handler registered with AddObject receives every call
// to its path as a decoded Message on a worker thread and returns a Reply,
// which the loop sends, or answers through the call's Responder (at once or
// later); calls that an optional loop handler can answer without blocking
// are answered on the loop thread instead. A handler
// registered with AddDeferredObject gets each call on the loop thread with a
// Responder and answers when it can, holding no thread while it waits. Every
// call gets exactly one reply, also when the handler throws
// (org.freedesktop.DBus.Error.Failed with the exception text).
//
// Idle accounting: connections opened with an IdleRule mark activity
// (runtime::MarkActivity) for the messages that rule counts, incoming through a
// filter and outgoing in this layer's send path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "bus/message.h"
#include "bus/owners.h"
#include "bus/value.h"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_slot sd_bus_slot;

namespace orrery::bus {

inline constexpr const char* kErrFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kErrInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kErrUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kErrUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* kErrUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr const char* kErrPropertyReadOnly = "org.freedesktop.DBus.Error.PropertyReadOnly";
inline constexpr const char* kErrLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// Method calls of one connection that may wait for a worker at once; a call
// beyond it is answered kErrLimitsExceeded at once. Calls answered on the
// loop thread do not count.
inline constexpr std::size_t kMaxCallsInFlight = 1024;

inline constexpr const char* kDBusName = "org.freedesktop.DBus";
inline constexpr const char* kDBusPath = "/org/freedesktop/DBus";
inline constexpr const char* kDBusInterface = "org.freedesktop.DBus";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";

// Which messages keep the process alive (see runtime/idle.h).
enum class IdleRule {
  kNone,
  kSession,  // incoming messages other than signals, every outgoing message
  kSystem,   // every message, both ways
};

// Reply timeouts: kDefaultTimeout is the bus library's default (25 s),
// kNoTimeout waits as long as the peer needs.
inline constexpr std::chrono::microseconds kDefaultTimeout{0};
inline constexpr std::chrono::microseconds kNoTimeout = std::chrono::microseconds::max();

// The answer of an object handler to one method call.
struct Reply {
  std::string error_name;  // empty: a method return
  std::string error_text;
  std::vector<Value> values;
  bool error_has_text = true;  // false: the error carries no argument at all

  static Reply Return(std::vector<Value> values = {}) {
    return Reply{"", "", std::move(values), true};
  }
  // An error whose one string argument is text (also when text is empty).
  static Reply Err(std::string name, std::string text) {
    return Reply{std::move(name), std::move(text), {}, true};
  }
  // An error without arguments.
  static Reply ErrNoArgs(std::string name) { return Reply{std::move(name), "", {}, false}; }
  bool IsError() const { return !error_name.empty(); }
};

using ObjectHandler = std::function<Reply(const Message& call)>;
// Asked first, on the loop thread, for every call to an object: a Reply is
// sent at once; nullopt hands the call to the ObjectHandler on a worker. It
// must not block (locks only with try_lock, answering nullopt when busy).
using LoopHandler = std::function<std::optional<Reply>(const Message& call)>;

// One method call in the hands of its handler until it is answered. Send
// answers it, once, from any thread (later Sends are ignored); when every
// copy is gone unanswered the caller gets kErrFailed "no reply". Tokens
// held with Hold are released when the answer goes out (or the call is
// dropped): a handler's admission ticket, say. An answered call stops
// counting against kMaxCallsInFlight.
class Responder {
 public:
  struct State;
  Responder() = default;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void Send(Reply reply) const;
  void Hold(std::shared_ptr<void> token) const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<State> state_;
};

// Serves the calls of an object that on_loop did not answer: runs on the
// loop thread and must not block; it answers through the responder, at once
// or later (after an asynchronous call, or from a worker).
using DeferHandler = std::function<void(Message call, Responder reply)>;

// Serves a call on a worker thread like ObjectHandler, but answers through
// the responder, at once or later from any thread.
using RespondingHandler = std::function<void(const Message& call, const Responder& reply)>;

// Owner of a registration (object, match, filter). Destruction removes it
// and, off the loop thread, waits for the loop: no handler of the slot runs
// afterwards. Do not reset one while holding a lock its handler takes.
class Slot {
 public:
  Slot() = default;
  explicit Slot(sd_bus_slot* slot) : slot_(slot) {}
  Slot(Slot&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
  Slot& operator=(Slot&& o) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { Reset(); }
  void Reset();
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  sd_bus_slot* slot_ = nullptr;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Kind { kSession, kSystem, kAddress };

  // A new private connection to the session or system bus (the usual
  // environment variables apply): connected, authenticated and registered.
  static Result<std::shared_ptr<Connection>> Open(Kind kind, IdleRule rule = IdleRule::kNone);
  // A new bus client connection to the bus at address.
  static Result<std::shared_ptr<Connection>> OpenAddress(const std::string& address,
                                                         IdleRule rule = IdleRule::kNone);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& UniqueName() const { return unique_name_; }
  const std::string& Address() const { return address_; }
  Kind kind() const { return kind_; }
  IdleRule idle_rule() const { return rule_; }

  bool IsOpen();
  // Flushes and closes; pending calls fail, registrations stop.
  void Close();

  // A method call that waits for its reply. An error reply becomes an Error
  // with the peer's text and BusName() set to the error name. Must not be
  // called on the event loop thread (it fails at once there).
  Result<Message> Call(const std::string& destination, const std::string& path,
                       const std::string& interface, const std::string& member,
                       std::vector<Value> args = {},
                       std::chrono::microseconds timeout = kDefaultTimeout);
  // The same without waiting; done runs on the loop thread and must not block.
  void CallAsync(const std::string& destination, const std::string& path,
                 const std::string& interface, const std::string& member, std::vector<Value> args,
                 std::function<void(Result<Message>)> done,
                 std::chrono::microseconds timeout = kDefaultTimeout);

  // Sends a signal (destination empty: broadcast).
  Result<> Emit(const std::string& path, const std::string& interface, const std::string& member,
                std::vector<Value> args, const std::string& destination = "");

  // Subscribes to messages matching rule. on_message runs on the loop thread
  // and must not block (hand work to a channel or runtime::Go). The rule is
  // installed at the bus before this returns (except on the loop thread).
  Result<Slot> AddMatch(const std::string& rule, std::function<void(const Message&)> on_message);

  // Sees every incoming message before dispatch; returning true consumes it.
  // Runs on the loop thread; must not block.
  Result<Slot> AddFilter(std::function<bool(const Message&)> filter);

  // Serves every method call to path (see the top of this file). A call
  // that on_loop answers costs no thread hand-off.
  Result<Slot> AddObject(const std::string& path, ObjectHandler handler, LoopHandler on_loop = {});
  Result<Slot> AddObject(const std::string& path, RespondingHandler handler,
                         LoopHandler on_loop = {});
  // The same for handlers that answer later: no worker is taken for a call
  // unless the handler hands it to one.
  Result<Slot> AddDeferredObject(const std::string& path, DeferHandler handler);

  // org.freedesktop.DBus.RequestName; returns the bus's reply code.
  Result<std::uint32_t> RequestName(const std::string& name, std::uint32_t flags);

 private:
  Connection(sd_bus* bus, Kind kind, IdleRule rule);
  static Result<std::shared_ptr<Connection>> Finish(BusPtr bus, Kind kind, IdleRule rule);
  Result<Slot> addObject(const std::string& path, RespondingHandler handler, DeferHandler defer,
                         LoopHandler on_loop);

  sd_bus* bus_;  // loop thread only, except during Open
  const Kind kind_;
  const IdleRule rule_;
  std::string unique_name_;  // constant after Open
  std::string address_;      // constant after Open
  Slot idle_filter_;
  const std::shared_ptr<std::atomic<std::size_t>> calls_in_flight_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

using ConnPtr = std::shared_ptr<Connection>;

// The process-wide shared connections, reused while open and reopened when
// closed; each under its own mutex. They count for the idle exit.
Result<ConnPtr> SessionBus();
Result<ConnPtr> SystemBus();

}  // namespace orrery::bus
