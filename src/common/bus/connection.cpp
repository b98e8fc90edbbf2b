/*
 * Carries sd-bus work to the main event loop thread, either waiting for it with Loop().Call or
 * queueing it with Loop().Post, once Finish has attached the bus there. An incoming method call
 * enters at OnObjectCall, which tries the loop handler first and then passes a Responder to a
 * deferred handler or a worker; the answer comes back through Responder::State::Send to SendReply.
 * An outgoing call lives in a PendingCall that OnReply or the destruction of its slot completes,
 * and the blocking Call is a future around CallAsync. Registrations give sd-bus a heap context as
 * userdata, which the slot's destroy callback frees, so a context lives as long as its slot.
 */
#include "bus/connection.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "bus/owners.h"
#include "runtime/idle.h"
#include "runtime/loop.h"
#include "runtime/workers.h"

namespace orrery::bus {
namespace {

runtime::EventLoop& Loop() { return runtime::EventLoop::Main(); }

// Takes sd-bus's negative errno convention, hence the sign change: r = -2 with what "new bus"
// gives "new bus: " followed by the system's text for errno 2.
Error SdError(const std::string& what, int r) { return Error(what + ": " + std::strerror(-r)); }

// Counts one outgoing message for the idle exit. Both kSession and kSystem count outgoing traffic,
// so only kNone is told apart here; the two differ for incoming messages, in OnIdleFilter.
void MarkOutgoing(IdleRule rule) {
  if (rule != IdleRule::kNone) runtime::MarkActivity();
}

// Maps a timeout to what sd-bus expects: kNoTimeout becomes UINT64_MAX, which it reads as no
// limit, and kDefaultTimeout passes through as 0, which selects its default. Five seconds become
// 5000000.
uint64_t TimeoutUsec(std::chrono::microseconds t) {
  if (t == kNoTimeout) return UINT64_MAX;
  return static_cast<uint64_t>(t.count());
}

// Completion state of one asynchronous call. CallAsync owns it until the call is queued, then the
// slot does. Finish may be reached twice, first by the reply and then by the slot's destroy
// callback; finished makes the second a no-op, so done runs once.
struct PendingCall {
  std::function<void(Result<Message>)> done;
  bool finished = false;
  // Out of line: inlined into the failure paths, GCC's -O2 takes the moved
  // error result for a message read uninitialised.
  [[gnu::noinline]] void Finish(Result<Message> r) {
    if (finished) return;
    // Set before done runs, so a nested Finish returns early. Moving done to a local also frees
    // its captures when this returns instead of when the slot dies.
    finished = true;
    auto fn = std::move(done);
    fn(std::move(r));
  }
};

// Reply callback of CallAsync. Timeouts arrive here too, as error messages that sd-bus makes up
// itself. An error reply becomes an Error carrying the peer's text and error name, and a normal
// reply is decoded, where a decoding failure also reaches done as an error.
int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pc = static_cast<PendingCall*>(userdata);
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    Error err(e && e->message ? e->message : "");
    if (e && e->name) err.WithBusName(e->name);
    pc->Finish(tl::unexpected(std::move(err)));
    return 1;
  }
  pc->Finish(DecodeMessage(m));
  return 1;
}

struct MatchData {
  std::function<void(const Message&)> fn;
};

struct FilterData {
  std::function<bool(const Message&)> fn;
};

// What OnObjectCall needs to serve one exported path. It is shared by the slot and by running
// workers, so a handler stays alive until its last call ends even if the slot is removed
// meanwhile.
struct ObjectData {
  RespondingHandler handler;  // one of handler and defer
  DeferHandler defer;
  LoopHandler on_loop;
  IdleRule rule;
  // Calls of the connection handed over and not yet answered.
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
};

// A method error for call; the error's text is its one argument unless
// text is null.
int NewError(sd_bus_message* call, const char* name, const char* text, MessagePtr* out) {
  sd_bus_message* m = nullptr;
  sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(name, text);
  // sd-bus appends the message as the error's string argument whenever it
  // is set, even when empty; no message means no argument.
  int r = sd_bus_message_new_method_error(call, &m, &e);
  out->reset(m);
  return r;
}

// Builds and sends the answer to call, on the loop thread. It falls back step by step: values that
// cannot be encoded turn the return into a kErrFailed error, and an error that cannot be built is
// retried under the name kErrFailed. Only if that fails too does nothing go out. Callers that
// asked for no reply get none.
void SendReply(sd_bus_message* call, const Reply& reply, IdleRule rule) {
  if (!sd_bus_message_get_expect_reply(call)) return;
  MessagePtr out;
  // Error texts may quote what a file or a server said: sd-bus refuses
  // texts that are not UTF-8.
  const std::string text = ToValidUTF8(reply.error_text);
  int r;
  if (reply.IsError()) {
    // A null text makes an error without arguments (Reply::ErrNoArgs), while an empty string still
    // sends one empty argument.
    r = NewError(call, reply.error_name.c_str(), reply.error_has_text ? text.c_str() : nullptr,
                 &out);
  } else {
    sd_bus_message* m = nullptr;
    r = sd_bus_message_new_method_return(call, &m);
    out.reset(m);
    if (r >= 0) {
      if (auto a = AppendValues(out.get(), reply.values); !a) {
        LOG_ERROR("bus reply to {} not encodable: {}", sd_bus_message_get_member(call) ?: "",
                  a.error().Text());
        // Resetting out inside NewError drops the half-filled return message, so no partial values
        // are sent.
        r = NewError(call, kErrFailed, a.error().Text().c_str(), &out);
      }
    }
  }
  if (r < 0) {
    // An error name the bus refuses (invalid syntax): still answer.
    if (NewError(call, kErrFailed, text.c_str(), &out) < 0) return;
  }
  MarkOutgoing(rule);
  // With a null bus, sd-bus sends on the bus the message belongs to, so no Connection is needed
  // here.
  sd_bus_send(nullptr, out.get(), nullptr);
}

}  // namespace

// The call's message is released on the loop thread, after its answer.
struct Responder::State {
  // Takes its own reference to the message, because sd-bus drops its one after OnObjectCall
  // returns. The counter was already raised by OnObjectCall; Send lowers it.
  State(sd_bus_message* m, IdleRule r, std::shared_ptr<std::atomic<std::size_t>> counter)
      : held(sd_bus_message_ref(m), MessageUnref{}), rule(r), in_flight(std::move(counter)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Runs when the last Responder copy goes. If an answer was sent before, the exchange in Send
  // makes this a no-op; otherwise the caller gets the error instead of waiting for its timeout.
  ~State() { Send(Reply::Err(kErrFailed, "no reply")); }

  void Send(Reply reply) {
    // The exchange picks one winner among threads that answer at the same time. The steps below,
    // including the decrement of in_flight, therefore run once per call.
    if (sent.exchange(true)) return;
    auto send = [held = std::move(held), rule = rule, reply = std::move(reply)]() mutable {
      SendReply(held.get(), reply, rule);
      // Drops the message reference while still on the loop thread, wherever the closure itself is
      // destroyed later.
      held.reset();
    };
    if (Loop().InLoopThread()) {
      send();
    } else {
      Loop().Post(std::move(send));
    }
    // Off the loop thread this happens once the answer is queued, which may be before it is sent.
    in_flight->fetch_sub(1);
    // Declared before the lock so that it is destroyed after it: the tokens' destructors run with
    // mu free and may take other locks.
    std::vector<std::shared_ptr<void>> released;
    std::lock_guard lock(mu);
    released.swap(tokens);
  }

  std::shared_ptr<sd_bus_message> held;
  const IdleRule rule;
  const std::shared_ptr<std::atomic<std::size_t>> in_flight;
  std::atomic<bool> sent{false};
  std::mutex mu;
  std::vector<std::shared_ptr<void>> tokens;  // guarded by mu
};

void Responder::Send(Reply reply) const {
  if (state_) state_->Send(std::move(reply));
}

void Responder::Hold(std::shared_ptr<void> token) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // Answered already: the token goes at once.
  if (!state_->sent) state_->tokens.push_back(std::move(token));
}

namespace {

// Entry point for each call to an exported path, on the loop thread. Returning 1 tells sd-bus the
// call is handled, so it adds no answer of its own; each path here must therefore answer or leave
// a Responder that will.
int OnObjectCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // A copy of the shared pointer, not a reference: the handler may remove its own slot, which
  // deletes the userdata while data is still in use.
  auto data = *static_cast<std::shared_ptr<ObjectData>*>(userdata);
  auto decoded = DecodeMessage(m);
  if (!decoded) {
    SendReply(m, Reply::Err(kErrInvalidArgs, decoded.error().Text()), data->rule);
    return 1;
  }
  // Runs before the call is counted, so calls answered here still get through when the limit is
  // reached.
  if (data->on_loop) {
    std::optional<Reply> now;
    try {
      now = data->on_loop(*decoded);
    } catch (const std::exception& e) {
      LOG_ERROR("bus method {}.{} failed: {}", decoded->interface, decoded->member, e.what());
      now = Reply::Err(kErrFailed, e.what());
    }
    if (now) {
      SendReply(m, *now, data->rule);
      return 1;
    }
  }
  // Each call handed over holds its message twice (sd-bus's and the decoded
  // copy) until it is answered; past the limit, callers wait for answers
  // instead of piling up work and memory here.
  if (data->in_flight->fetch_add(1) >= kMaxCallsInFlight) {
    data->in_flight->fetch_sub(1);
    SendReply(m, Reply::Err(kErrLimitsExceeded, "too many calls in progress"), data->rule);
    return 1;
  }
  // From here the count belongs to the State, which gives it back when the call is answered or
  // dropped.
  Responder reply(std::make_shared<Responder::State>(m, data->rule, data->in_flight));
  if (data->defer) {
    // Copied first, because decoded is moved into the handler and the log line below still needs
    // the name.
    const std::string member = decoded->member;
    try {
      data->defer(std::move(*decoded), reply);
    } catch (const std::exception& e) {
      LOG_ERROR("bus method {} failed: {}", member, e.what());
      reply.Send(Reply::Err(kErrFailed, e.what()));
    }
    return 1;
  }
  // The closure keeps its own copies of reply and data. If the handler returns without sending and
  // kept no copy of the responder, destroying the closure answers "no reply".
  runtime::Go("bus method fail err=", [reply, data, call = std::move(*decoded)] {
    try {
      data->handler(call, reply);
    } catch (const std::exception& e) {
      LOG_ERROR("bus method {}.{} failed: {}", call.interface, call.member, e.what());
      // Has no effect if the handler had already answered before it threw.
      reply.Send(Reply::Err(kErrFailed, e.what()));
    } catch (...) {
      reply.Send(Reply::Err(kErrFailed, "unknown exception"));
    }
  });
  return 1;
}

// Marks activity for incoming messages. The rule itself is packed into the userdata pointer, so
// there is nothing to allocate or free. Returning 0 lets the message go on to other filters and
// handlers.
int OnIdleFilter(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto rule = static_cast<IdleRule>(reinterpret_cast<intptr_t>(userdata));
  if (rule == IdleRule::kSystem) {
    runtime::MarkActivity();
  } else if (rule == IdleRule::kSession) {
    uint8_t type = 0;
    sd_bus_message_get_type(m, &type);
    if (type != SD_BUS_MESSAGE_SIGNAL) runtime::MarkActivity();
  }
  return 0;
}

}  // namespace

// Removes the registration held so far before taking over the other one; off the loop thread this
// waits, as Reset does.
Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Reset();
    slot_ = o.slot_;
    o.slot_ = nullptr;
  }
  return *this;
}

void Slot::Reset() {
  if (!slot_) return;
  sd_bus_slot* s = slot_;
  // Cleared before the unref, so a second Reset finds nothing to release.
  slot_ = nullptr;
  // Waits for the loop off its thread: once Reset returns, the slot's
  // handler neither runs nor is about to, so what it touches may go.
  Loop().Call([s] { sd_bus_slot_unref(s); });
}

Connection::Connection(sd_bus* bus, Kind kind, IdleRule rule)
    : bus_(bus), kind_(kind), rule_(rule) {}

Connection::~Connection() {
  // The filter's slot is released first, while the bus is still open; as a plain member it would
  // go only after the code below.
  idle_filter_.Reset();
  sd_bus* b = bus_;
  bus_ = nullptr;
  if (!b) return;
  if (Loop().InLoopThread()) {
    sd_bus_flush_close_unref(b);
  } else {
    // Captures only the raw bus, since the Connection is gone by the time this runs. The close is
    // queued, so the destructor does not wait for the flush.
    Loop().Post([b] { sd_bus_flush_close_unref(b); });
  }
}

// Common last step of Open and OpenAddress. It finishes the handshake on the calling thread, then
// attaches the bus to the loop; after that the bus may be touched on the loop thread only. On a
// later failure, dropping c closes the bus through the destructor.
Result<std::shared_ptr<Connection>> Connection::Finish(BusPtr owned, Kind kind, IdleRule rule) {
  // Completes authentication and Hello before the loop takes over.
  const char* unique = nullptr;
  int r = sd_bus_get_unique_name(owned.get(), &unique);
  if (r < 0) return Fail(SdError("connect to bus", r));
  sd_bus* bus = owned.get();
  // From here the connection object owns the bus and releases it on the loop.
  std::shared_ptr<Connection> c(new Connection(owned.release(), kind, rule));
  c->unique_name_ = unique ? unique : "";
  const char* address = nullptr;
  if (sd_bus_get_address(bus, &address) >= 0 && address) c->address_ = address;
  r = Loop().Call([&]() -> int {
    int k = sd_bus_attach_event(bus, Loop().Event(), SD_EVENT_PRIORITY_NORMAL);
    if (k < 0) return k;
    // Added in the same loop task as the attach, so the loop cannot dispatch a message before the
    // filter is there to count it.
    if (rule != IdleRule::kNone) {
      sd_bus_slot* slot = nullptr;
      k = sd_bus_add_filter(bus, &slot, OnIdleFilter,
                            reinterpret_cast<void*>(static_cast<intptr_t>(rule)));
      if (k < 0) return k;
      c->idle_filter_ = Slot(slot);
    }
    return 0;
  });
  if (r < 0) return Fail(SdError("attach bus to event loop", r));
  return c;
}

Result<std::shared_ptr<Connection>> Connection::Open(Kind kind, IdleRule rule) {
  sd_bus* raw = nullptr;
  int r = kind == Kind::kSystem ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw);
  BusPtr bus(raw);
  if (r < 0)
    return Fail(SdError(kind == Kind::kSystem ? "open system bus" : "open session bus", r));
  return Finish(std::move(bus), kind, rule);
}

Result<std::shared_ptr<Connection>> Connection::OpenAddress(const std::string& address,
                                                            IdleRule rule) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  BusPtr bus(raw);
  if (r < 0) return Fail(SdError("new bus", r));
  // Address and client mode have to be set before the start. Client mode makes sd-bus send Hello,
  // which gives the connection its unique name. The chain stops at the first failure and r keeps
  // that error.
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(bus.get(), 1)) < 0 || (r = sd_bus_start(bus.get())) < 0) {
    return Fail(SdError("connect to " + address, r));
  }
  return Finish(std::move(bus), Kind::kAddress, rule);
}

bool Connection::IsOpen() {
  auto self = shared_from_this();
  // sd_bus_is_open returns a negative errno on failure, so only a value above 0 counts as open.
  return Loop().Call([self] { return self->bus_ && sd_bus_is_open(self->bus_) > 0; });
}

// Flushes first so that queued messages still go out. bus_ stays set until the destructor, so
// later operations get past the null checks and receive their error from sd-bus.
void Connection::Close() {
  auto self = shared_from_this();
  Loop().Call([self] {
    if (!self->bus_) return;
    sd_bus_flush(self->bus_);
    sd_bus_close(self->bus_);
  });
}

// Queues the call from any thread; on the loop thread it runs at once, so there done may be called
// with an error before this returns. Arguments are copied or moved into the closure because the
// caller may be gone when it runs, and self keeps the connection alive until then.
void Connection::CallAsync(const std::string& destination, const std::string& path,
                           const std::string& interface, const std::string& member,
                           std::vector<Value> args, std::function<void(Result<Message>)> done,
                           std::chrono::microseconds timeout) {
  auto self = shared_from_this();
  auto run = [self, destination, path, interface, member, args = std::move(args),
              done = std::move(done), timeout]() mutable {
    auto pc = std::make_unique<PendingCall>(PendingCall{std::move(done)});
    auto fail = [&](Error e) { pc->Finish(tl::unexpected(std::move(e))); };
    if (!self->bus_) return fail(Error("connection closed"));
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(
        self->bus_, &raw, destination.empty() ? nullptr : destination.c_str(), path.c_str(),
        interface.empty() ? nullptr : interface.c_str(), member.c_str());
    MessagePtr m(raw);
    if (r < 0) return fail(SdError("new method call " + member, r));
    if (auto a = AppendValues(m.get(), args); !a) return fail(a.error());
    sd_bus_slot* raw_slot = nullptr;
    r = sd_bus_call_async(self->bus_, &raw_slot, m.get(), OnReply, pc.get(), TimeoutUsec(timeout));
    SlotPtr slot(raw_slot);
    if (r < 0) return fail(SdError("call " + member, r));
    MarkOutgoing(self->rule_);
    // The bus owns the slot and the pending call from here; the slot's
    // destruction (reply handled, connection closed) frees the pending call
    // and fails it if unanswered.
    sd_bus_slot_set_destroy_callback(slot.get(), [](void* p) {
      std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(p));
      pending->Finish(tl::unexpected(Error("connection closed")));
    });
    pc.release();
    // Ties the slot to the bus, so the call survives the local reference going away. The destroy
    // callback is already in place and pc released, so the pending call has exactly one owner.
    sd_bus_slot_set_floating(slot.get(), 1);
  };
  if (Loop().InLoopThread()) {
    run();
  } else {
    Loop().Post(std::move(run));
  }
}

Result<Message> Connection::Call(const std::string& destination, const std::string& path,
                                 const std::string& interface, const std::string& member,
                                 std::vector<Value> args, std::chrono::microseconds timeout) {
  // The reply is dispatched by the loop, so waiting for it on the loop thread would never end.
  if (Loop().InLoopThread()) return Fail("blocking bus call on the event loop thread: " + member);
  // Shared because std::function needs a copyable callable and std::promise can only be moved.
  auto promise = std::make_shared<std::promise<Result<Message>>>();
  auto fut = promise->get_future();
  CallAsync(
      destination, path, interface, member, std::move(args),
      [promise](Result<Message> r) { promise->set_value(std::move(r)); }, timeout);
  return fut.get();
}

// Waits until the loop has passed the signal to sd-bus, which is why the closure may capture the
// arguments by reference. Success means sent or queued, not received. Activity is marked only
// after a successful send.
Result<> Connection::Emit(const std::string& path, const std::string& interface,
                          const std::string& member, std::vector<Value> args,
                          const std::string& destination) {
  auto self = shared_from_this();
  return Loop().Call([&]() -> Result<> {
    if (!bus_) return Fail("connection closed");
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(bus_, &raw, path.c_str(), interface.c_str(), member.c_str());
    MessagePtr m(raw);
    if (r < 0) return Fail(SdError("new signal " + member, r));
    if (!destination.empty()) sd_bus_message_set_destination(m.get(), destination.c_str());
    if (auto a = AppendValues(m.get(), args); !a) return a;
    r = sd_bus_send(bus_, m.get(), nullptr);
    if (r < 0) return Fail(SdError("send signal " + member, r));
    MarkOutgoing(rule_);
    return {};
  });
}

// Installs in two steps: the loop task sends the AddMatch request, then a calling thread off the
// loop waits for the bus's answer. On the loop thread that wait would block the very answer it
// needs, so the slot is returned at once and a refusal is only logged.
Result<Slot> Connection::AddMatch(const std::string& rule,
                                  std::function<void(const Message&)> on_message) {
  auto self = shared_from_this();
  struct Install {
    std::promise<int> done;
    bool waited;
  };
  auto install = std::make_shared<Install>();
  install->waited = !Loop().InLoopThread();
  auto fut = install->done.get_future();
  auto slot = Loop().Call([&]() -> Result<sd_bus_slot*> {
    if (!bus_) return Fail("connection closed");
    // The install callback's userdata is the match's, so both the handler
    // and the installation result travel in one context that the slot owns.
    struct Ctx {
      MatchData data;
      std::shared_ptr<Install> install;
    };
    auto ctx = std::make_unique<Ctx>(Ctx{MatchData{std::move(on_message)}, install});
    sd_bus_slot* s = nullptr;
    int r = sd_bus_add_match_async(
        bus_, &s, rule.c_str(),
        [](sd_bus_message* m, void* p, sd_bus_error*) -> int {
          auto* c = static_cast<Ctx*>(p);
          auto msg = DecodeMessage(m);
          if (msg) {
            try {
              c->data.fn(*msg);
            } catch (const std::exception& e) {
              LOG_ERROR("bus match handler failed: {}", e.what());
            }
          }
          // Returns 0 in each case, also after a decoding failure or an exception, so other
          // matches see the message too.
          return 0;
        },
        [](sd_bus_message* m, void* p, sd_bus_error*) -> int {
          auto* c = static_cast<Ctx*>(p);
          // A refusal by the bus becomes -EIO; a waiting AddMatch then fails with "add match", the
          // rule and the text for EIO.
          int result = sd_bus_message_is_method_error(m, nullptr) ? -EIO : 0;
          if (result < 0) {
            const sd_bus_error* e = sd_bus_message_get_error(m);
            LOG_ERROR("add match failed: {}", e && e->message ? e->message : "");
          }
          if (c->install) {
            c->install->done.set_value(result);
            // Dropped once used, because a promise may be set only once and the destroy callback
            // sets it if it is still there.
            c->install.reset();
          }
          return 0;
        },
        ctx.get());
    if (r < 0) return Fail(SdError("add match", r));
    MarkOutgoing(rule_);
    sd_bus_slot_set_destroy_callback(s, [](void* p) {
      std::unique_ptr<Ctx> c(static_cast<Ctx*>(p));
      // Reached with install still set when the slot dies before the bus has answered, as when the
      // connection goes away; it wakes the waiting thread with an error.
      if (c->install) c->install->done.set_value(-ECONNRESET);
    });
    ctx.release();  // the slot's now
    return s;
  });
  if (!slot) return tl::unexpected(slot.error());
  // Takes ownership before the wait, so a failed installation removes the slot on return.
  Slot owner(*slot);
  if (install->waited) {
    int r = fut.get();
    if (r < 0) return Fail(SdError("add match " + rule, r));
  }
  return owner;
}

// The filter's result decides dispatch: true becomes 1 and stops the message, false becomes 0. A
// message that cannot be decoded, or a filter that throws, also gives 0, so the message goes on.
Result<Slot> Connection::AddFilter(std::function<bool(const Message&)> filter) {
  auto self = shared_from_this();
  return Loop().Call([&]() -> Result<Slot> {
    if (!bus_) return Fail("connection closed");
    auto data = std::make_unique<FilterData>(FilterData{std::move(filter)});
    sd_bus_slot* s = nullptr;
    int r = sd_bus_add_filter(
        bus_, &s,
        [](sd_bus_message* m, void* p, sd_bus_error*) -> int {
          auto msg = DecodeMessage(m);
          if (!msg) return 0;
          try {
            return static_cast<FilterData*>(p)->fn(*msg) ? 1 : 0;
          } catch (const std::exception& e) {
            LOG_ERROR("bus filter failed: {}", e.what());
            return 0;
          }
        },
        data.get());
    if (r < 0) return Fail(SdError("add filter", r));
    Slot owner(s);
    sd_bus_slot_set_destroy_callback(s, [](void* p) { delete static_cast<FilterData*>(p); });
    data.release();  // the slot's now
    return owner;
  });
}

Result<Slot> Connection::AddObject(const std::string& path, ObjectHandler handler,
                                   LoopHandler on_loop) {
  return addObject(
      path,
      [handler = std::move(handler)](const Message& call, const Responder& reply) {
        reply.Send(handler(call));
      },
      {}, std::move(on_loop));
}

Result<Slot> Connection::AddObject(const std::string& path, RespondingHandler handler,
                                   LoopHandler on_loop) {
  return addObject(path, std::move(handler), {}, std::move(on_loop));
}

Result<Slot> Connection::AddDeferredObject(const std::string& path, DeferHandler handler) {
  return addObject(path, {}, std::move(handler), {});
}

Result<Slot> Connection::addObject(const std::string& path, RespondingHandler handler,
                                   DeferHandler defer, LoopHandler on_loop) {
  auto self = shared_from_this();
  return Loop().Call([&]() -> Result<Slot> {
    if (!bus_) return Fail("connection closed");
    if (!sd_bus_object_path_is_valid(path.c_str()))
      return Fail("invalid object path \"" + path + "\"");
    // The userdata is a heap-allocated shared_ptr: the slot's destroy callback deletes that one
    // reference, while calls in progress hold their own. calls_in_flight_ is shared the same way,
    // so the limit covers all objects of the connection and the counter can outlive it.
    auto data =
        std::make_unique<std::shared_ptr<ObjectData>>(std::make_shared<ObjectData>(ObjectData{
            std::move(handler), std::move(defer), std::move(on_loop), rule_, calls_in_flight_}));
    sd_bus_slot* s = nullptr;
    int r = sd_bus_add_object(bus_, &s, path.c_str(), OnObjectCall, data.get());
    if (r < 0) return Fail(SdError("export object " + path, r));
    Slot owner(s);
    sd_bus_slot_set_destroy_callback(
        s, [](void* p) { delete static_cast<std::shared_ptr<ObjectData>*>(p); });
    data.release();  // the slot's now
    return owner;
  });
}

// Built on Call, so it blocks and fails on the loop thread. Success only means the bus replied:
// code 3, the name has another owner, is returned as a value too, and the caller has to check it.
Result<std::uint32_t> Connection::RequestName(const std::string& name, std::uint32_t flags) {
  auto reply =
      Call(kDBusName, kDBusPath, kDBusInterface, "RequestName", {Value(name), Value(flags)});
  if (!reply) return tl::unexpected(reply.error());
  auto code = ReadArgs<std::uint32_t>(*reply);
  if (!code) return tl::unexpected(code.error());
  return std::get<0>(*code);
}

namespace {

// Holds mu while opening, so threads that ask at the same time get one connection instead of
// opening several. If opening fails, cached stays as it was and the next request tries again.
// Holders of a replaced connection keep their own reference.
Result<ConnPtr> Shared(std::mutex& mu, ConnPtr& cached, Connection::Kind kind, IdleRule rule) {
  std::lock_guard lock(mu);
  if (cached && cached->IsOpen()) return cached;
  auto c = Connection::Open(kind, rule);
  if (!c) return c;
  cached = *c;
  return cached;
}

}  // namespace

Result<ConnPtr> SessionBus() {
  static std::mutex mu;
  // The pointer is never deleted, so process exit does not run the connection's destructor, which
  // needs the event loop.
  static ConnPtr* cached = new ConnPtr;
  return Shared(mu, *cached, Connection::Kind::kSession, IdleRule::kSession);
}

Result<ConnPtr> SystemBus() {
  static std::mutex mu;
  static ConnPtr* cached = new ConnPtr;
  return Shared(mu, *cached, Connection::Kind::kSystem, IdleRule::kSystem);
}

}  // namespace orrery::bus
