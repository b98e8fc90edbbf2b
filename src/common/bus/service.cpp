/*
 * Exports a service described by a DBusCore and answers its calls, and also runs queued signal
 * watchers. SetupDBus checks the tables, registers the object with two entry points, then takes
 * the bus name and publishes the shared Exported state. Dispatch may see a call twice: first on
 * the loop thread, where it must not wait, and again on a worker when the loop attempt returned
 * nullopt. Three locks divide the state: mu_ for the proxy's own pointers, Exported::mu for the
 * property table and XML, and prop_mu_ for the service's fields. Setters change a field under
 * prop_mu_ and release it before Emit sends the signal.
 */
#include "bus/service.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>

#include "base/log.h"
#include "bus/monitor.h"
#include "runtime/channel.h"
#include "runtime/workers.h"

namespace orrery::bus {
namespace {

// Points at a name owned by the method table; null while this thread serves no handler. It is per
// thread because workers serve several methods at once.
thread_local const std::string* t_current_method = nullptr;

// Marks a method as current for one block and puts the previous one back on every exit, so a
// nested scope does not clear the outer name. The string is borrowed and must outlive the scope.
class MethodScope {
 public:
  explicit MethodScope(const std::string* name) : prev_(t_current_method) {
    t_current_method = name;
  }
  ~MethodScope() { t_current_method = prev_; }

 private:
  const std::string* prev_;
};

// The bare name of the function in a compiler's function signature text,
// e.g. "Login" from "orrery::Result<void> orrery::x::Svc::Login(int)".
std::string BareFunctionName(std::string_view sig) {
  // Everything from the first parenthesis on is cut, then the later of the last "::" and the last
  // space marks the start. "std::string Run()" has "::" at 3 and a space at 11, so the name starts
  // at 12 and is "Run". Text without a parenthesis comes back whole.
  size_t paren = sig.find('(');
  if (paren == std::string_view::npos) return std::string(sig);
  std::string_view head = sig.substr(0, paren);
  size_t colon = head.rfind("::");
  size_t space = head.rfind(' ');
  size_t start = 0;
  if (colon != std::string_view::npos) start = colon + 2;
  if (space != std::string_view::npos && space + 1 > start) start = space + 1;
  return std::string(head.substr(start));
}

// The two standard interfaces every service object serves.
InterfaceDesc IntrospectableInterface() {
  InterfaceDesc d;
  d.name = kIntrospectableInterface;
  d.methods = {{"Introspect", {{"xml_data", "s", "out"}}, {}}};
  return d;
}

InterfaceDesc PropertiesInterface() {
  InterfaceDesc d;
  d.name = kPropertiesInterface;
  d.methods = {
      {"Get",
       {{"interface_name", "s", "in"}, {"property_name", "s", "in"}, {"value", "v", "out"}},
       {}},
      {"GetAll", {{"interface_name", "s", "in"}, {"props", "a{sv}", "out"}}, {}},
      {"Set",
       {{"interface_name", "s", "in"}, {"property_name", "s", "in"}, {"value", "v", "in"}},
       {}},
  };
  d.signals = {{"PropertiesChanged",
                {{"interface_name", "s", ""},
                 {"changed_properties", "a{sv}", ""},
                 {"invalidated_properties", "as", ""}},
                {}}};
  return d;
}

}  // namespace

std::vector<MethodDesc> MethodDescs(const MethodTable& methods) {
  std::vector<MethodDesc> out;
  for (const auto& m : methods) {
    MethodDesc d;
    d.name = m.name;
    d.args = ArgsOf(m.in_sig, "in");
    for (auto& a : ArgsOf(m.out_sig, "out")) d.args.push_back(std::move(a));
    out.push_back(std::move(d));
  }
  // Sorting keeps the introspection document the same when a service reorders its table.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Returns a reference in both cases, hence the static empty string. Copy the result if it is
// needed after the handler has returned.
const std::string& CurrentMethod() {
  static const std::string kNone;
  return t_current_method ? *t_current_method : kNone;
}

// What the bus handlers need, held apart from the proxy so that a call in progress can keep it
// alive. The names and methods are filled before the object is registered and not changed
// afterwards, so they are read without a lock; props and xml come later, while calls may already
// arrive, and need mu.
struct DBusProxy::Exported {
  std::string name;
  std::string interface;
  std::string path;
  std::map<std::string, MethodSpec> methods;  // by name
  std::mutex mu;                              // guards props and xml
  PropSpec props;
  std::string xml;
  Slot object;
};

DBusProxy::DBusProxy() = default;

// The pointers are moved out under mu_ but stopped after it is released, so neither the monitor
// nor the registration is torn down while holding a lock that conn(), Emit and NewError take.
DBusProxy::~DBusProxy() {
  std::shared_ptr<CallMonitor> monitor;
  std::shared_ptr<Exported> ex;
  {
    std::lock_guard lock(mu_);
    monitor = std::move(monitor_);
    ex = std::move(exported_);
  }
  if (monitor) monitor->Stop();
  if (ex) ex->object.Reset();
}

ConnPtr DBusProxy::conn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

DBusCore* DBusProxy::core() const {
  std::lock_guard lock(mu_);
  return core_;
}

// Reads only signatures and flags and never calls a property's read function, so it needs no
// property lock and works for a service that is not exported.
std::string DBusProxy::IntrospectXml(const std::string& bus_name, const std::string& interface,
                                     const MethodTable& methods,
                                     const std::vector<SignalSpec>& signals,
                                     const std::map<std::string, PropEntry>& props) {
  InterfaceDesc own;
  own.name = interface;
  own.methods = MethodDescs(methods);
  for (const auto& s : signals) own.signals.push_back(SignalDesc{s.name, s.args, {}});
  for (const auto& [name, p] : props)
    own.properties.push_back(
        PropertyDesc{name, p.signature, p.writable ? "readwrite" : "read", {}});
  NodeDesc node;
  node.name = bus_name;
  node.interfaces = {IntrospectableInterface(), PropertiesInterface(), std::move(own)};
  return ToXML(node);
}

// The object is registered before the name is requested, so a client that sees the name finds the
// object behind it. conn_, core_ and exported_ are stored only once the name is owned; after a
// failure Emit and SignalEmit still behave as before export.
Result<> DBusProxy::SetupDBus(ConnPtr conn, DBusCore* core) {
  if (!conn || !core) return Fail("input param error");
  auto ex = std::make_shared<Exported>();
  ex->name = core->GetDBusName();
  ex->interface = core->GetDBusInterface();
  ex->path = core->GetDBusPath();

  // 1. Methods.
  MethodTable methods = core->MakeMethods();
  for (auto& m : methods) {
    if (!sd_bus_member_name_is_valid(m.name.c_str()))
      return Fail("invalid method name \"" + m.name + "\"");
    if (!SplitSignature(m.in_sig) || !SplitSignature(m.out_sig)) {
      return Fail("invalid signature of method \"" + m.name + "\"");
    }
    // The first test is true when both handlers are set or both are missing. A deferred handler
    // cannot be OnLoop: on the loop nullopt means "give this to a worker", and there is no
    // responder to answer through.
    if (!m.invoke == !m.invoke_deferred || (m.on_loop && m.invoke_deferred))
      return Fail("invalid handler of method \"" + m.name + "\"");
    // The entry is copied, as the table is used again for the introspection document. emplace does
    // not replace an existing key, so a second method of the same name is reported here.
    if (!ex->methods.emplace(m.name, m).second)
      return Fail("method \"" + m.name + "\" exported twice");
  }
  if (!sd_bus_interface_name_is_valid(ex->interface.c_str())) {
    return Fail("invalid interface name \"" + ex->interface + "\"");
  }
  {
    // Stored before the object is registered: a handler may run right after that, and NewError
    // builds its error name from this field.
    std::lock_guard lock(mu_);
    interface_ = ex->interface;
  }
  // The registration is owned by ex, so handlers holding ex strongly would form a cycle that is
  // never freed.
  std::weak_ptr<Exported> weak = ex;
  // The first handler runs on a worker and carries the responder; the second is the attempt on the
  // loop thread, with an empty responder.
  auto slot = conn->AddObject(
      ex->path, RespondingHandler([this, weak](const Message& call, const Responder& reply) {
        auto e = weak.lock();
        if (!e) return reply.Send(Reply::Err(kErrUnknownMethod, "object is gone"));
        if (auto now = Dispatch(e, call, reply, false)) reply.Send(std::move(*now));
      }),
      [this, weak](const Message& call) -> std::optional<Reply> {
        auto e = weak.lock();
        if (!e) return Reply::Err(kErrUnknownMethod, "object is gone");
        return Dispatch(e, call, Responder(), true);
      });
  if (!slot) return tl::unexpected(slot.error());
  ex->object = std::move(*slot);

  // 2. Properties.
  PropSpec props = core->MakePropSpec();
  // A property travels in a variant, which holds exactly one complete type, and Get and GetAll
  // call read without testing it.
  for (const auto& [iface, entries] : props) {
    for (const auto& [name, p] : entries) {
      if (!IsSingleType(p.signature) || !p.read) {
        return Fail("invalid property \"" + name + "\" of interface \"" + iface + "\"");
      }
    }
  }

  // 3. Introspection.
  auto own = props.find(ex->interface);
  std::string xml =
      IntrospectXml(ex->name, ex->interface, methods, core->MakeSignals(),
                    own == props.end() ? std::map<std::string, PropEntry>{} : own->second);
  {
    // The object is already live, so a call may be reading these. Until this block has run,
    // property calls find no interface and Introspect returns an empty string.
    std::lock_guard lock(ex->mu);
    ex->props = std::move(props);
    ex->xml = std::move(xml);
  }

  // 4. The name, without queueing.
  constexpr std::uint32_t kDoNotQueue = 4;
  constexpr std::uint32_t kPrimaryOwner = 1;
  // Any answer but primary owner is a failure, including the one for a name this connection
  // already holds.
  auto code = conn->RequestName(ex->name, kDoNotQueue);
  if (!code) return tl::unexpected(code.error());
  if (*code != kPrimaryOwner) return Fail("name '" + ex->name + "' has exists");

  // 5. From here Emit, SignalEmit and NewError work.
  {
    // Stored under one lock because Emit tests conn_ and core_ and then uses exported_ without a
    // test of its own.
    std::lock_guard lock(mu_);
    conn_ = conn;
    core_ = core;
    exported_ = ex;
  }
  // The monitor's only output is a debug line; below debug level it would
  // make the bus copy every call of the service to one more connection for
  // nothing, so it exists only at debug level.
  if (!log::Enabled(log::Level::kDebug)) return {};
  // Started without mu_, which is taken only to store the result. The log level is tested once per
  // setup, so switching to debug later starts no monitor.
  auto monitor = DbusCallMonitor(conn, core);
  std::lock_guard lock(mu_);
  monitor_ = std::move(monitor);
  return {};
}

// Routes by interface first, then by member, and checks the signature before choosing a thread. A
// call left to a worker starts again from the top, so the steps before the handler must stay free
// of side effects.
std::optional<Reply> DBusProxy::Dispatch(const std::shared_ptr<Exported>& ex, const Message& call,
                                         const Responder& reply, bool on_loop) {
  if (call.interface == kIntrospectableInterface) {
    if (call.member != "Introspect") {
      return Reply::Err(kErrUnknownMethod, "Unknown method '" + call.member + "' or interface '" +
                                               call.interface + "'.");
    }
    if (!call.signature.empty())
      return Reply::Err(kErrInvalidArgs, "Introspect takes no arguments");
    // The loop thread only tries the lock and leaves a busy one to a worker, which may wait.
    std::unique_lock lock(ex->mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (on_loop) return std::nullopt;
      lock.lock();
    }
    return Reply::Return({Value(ex->xml)});
  }
  if (call.interface == kPropertiesInterface) return DispatchProperties(ex, call, on_loop);
  // The interface is optional in a D-Bus call. Without one, the member is looked up only among the
  // service's own methods, so a bare "Get" does not reach the properties interface.
  if (!call.interface.empty() && call.interface != ex->interface) {
    return Reply::Err(kErrUnknownMethod, "Unknown method '" + call.member + "' or interface '" +
                                             call.interface + "'.");
  }
  auto it = ex->methods.find(call.member);
  if (it == ex->methods.end()) {
    return Reply::Err(kErrUnknownMethod,
                      "Unknown method '" + call.member + "' or interface '" + ex->interface + "'.");
  }
  const MethodSpec& m = it->second;
  // The match is exact: a method taking "si" refuses a call with "s" here, before its handler is
  // entered.
  if (call.signature != m.in_sig) {
    return Reply::Err(kErrInvalidArgs, "Invalid arguments '" + call.signature + "' to call " +
                                           ex->interface + "." + call.member + "(), expecting '" +
                                           m.in_sig + "'.");
  }
  if (on_loop && !m.on_loop) return std::nullopt;
  // The name stays valid while the handler runs because the caller holds ex, which owns the table.
  MethodScope scope(&m.name);
  // Reached only on a worker, since SetupDBus refuses deferred OnLoop methods. The scope ends when
  // the handler returns, so an error built later on another thread takes its method name from the
  // calling function instead.
  if (m.invoke_deferred) {
    m.invoke_deferred(call, reply);
    return std::nullopt;
  }
  return m.invoke(call);
}

// Locks are taken in the order ex->mu, then prop_mu_. ex->mu is held to the end of the call, which
// keeps the table entries found here valid.
std::optional<Reply> DBusProxy::DispatchProperties(const std::shared_ptr<Exported>& ex,
                                                   const Message& call, bool on_loop) {
  auto bad = [&](const char* want) {
    return Reply::Err(kErrInvalidArgs, "Invalid arguments '" + call.signature + "' to call " +
                                           kPropertiesInterface + "." + call.member +
                                           "(), expecting '" + want + "'.");
  };
  auto find_iface = [&](const std::string& iface) -> const std::map<std::string, PropEntry>* {
    auto it = ex->props.find(iface);
    return it == ex->props.end() ? nullptr : &it->second;
  };
  auto no_iface = [](const std::string& iface) {
    return Reply::Err(kErrUnknownInterface, "Unknown interface '" + iface + "'.");
  };
  auto no_prop = [](const std::string& name) {
    return Reply::Err(kErrUnknownProperty, "Unknown property '" + name + "'.");
  };
  // Set may run a change callback: always on a worker. The locks are only
  // tried on the loop; a busy one hands the call to a worker.
  if (on_loop && call.member == "Set") return std::nullopt;
  std::unique_lock lock(ex->mu, std::defer_lock);
  std::unique_lock props(prop_mu_, std::defer_lock);
  if (on_loop) {
    // If the second try fails, returning also releases the first lock, so the worker can take both
    // afresh.
    if (!lock.try_lock()) return std::nullopt;
    if (!props.try_lock()) return std::nullopt;
  } else {
    // prop_mu_ is left open here: lookup errors do not need it, and Set locks it itself further
    // down, which would deadlock if this thread already held it.
    lock.lock();
  }
  if (call.member == "Get") {
    if (call.signature != "ss") return bad("ss");
    const std::string& iface = *call.args[0].AsString();
    const std::string& name = *call.args[1].AsString();
    const auto* entries = find_iface(iface);
    if (!entries) return no_iface(iface);
    auto p = entries->find(name);
    if (p == entries->end()) return no_prop(name);
    // On the loop the lock is already held, and locking a unique_lock twice throws.
    if (!props.owns_lock()) props.lock();
    return Reply::Return({Value::Variant(p->second.read())});
  }
  if (call.member == "GetAll") {
    if (call.signature != "s") return bad("s");
    const std::string& iface = *call.args[0].AsString();
    const auto* entries = find_iface(iface);
    if (!entries) return no_iface(iface);
    VariantMap all;
    // One hold of the lock covers all reads, so the reply shows the fields at a single moment.
    if (!props.owns_lock()) props.lock();
    for (const auto& [name, p] : *entries) all.emplace(name, p.read());
    return Reply::Return({Value(all)});
  }
  if (call.member == "Set") {
    if (call.signature != "ssv") return bad("ssv");
    const std::string& iface = *call.args[0].AsString();
    const std::string& name = *call.args[1].AsString();
    // The value inside the variant; the type check and write work on this, not on the variant
    // around it.
    const Value& value = *call.args[2].Inner();
    const auto* entries = find_iface(iface);
    if (!entries) return no_iface(iface);
    auto p = entries->find(name);
    if (p == entries->end()) return no_prop(name);
    // A property needs the flag and a write function, and must not be constant. Prop(&field) with
    // its default sets neither of the first two, so it is read-only.
    if (!p->second.writable || !p->second.write || p->second.emit == EmitMode::kConst) {
      return Reply::Err(kErrPropertyReadOnly, "Property '" + name + "' is not writable.");
    }
    // No conversion between types: an "i" value for an "s" property is refused.
    if (value.Signature() != p->second.signature) {
      return Reply::Err(kErrInvalidArgs,
                        "Property '" + name + "' has type '" + p->second.signature + "'.");
    }
    {
      // The lock covers only the assignment. It is released before on_change, so the callback may
      // use the setters, which take the same lock.
      std::lock_guard write_lock(prop_mu_);
      if (!p->second.write(value))
        return Reply::Err(kErrInvalidArgs, "Invalid value for property '" + name + "'.");
    }
    // Unlike the setters, Set does not compare old and new, so writing an equal value still runs
    // the callback and may send the signal.
    if (p->second.on_change) p->second.on_change(name, value);
    // Emit always names the service's own interface, so a property tabled under another one sends
    // nothing, nor do the other emit modes.
    if (p->second.emit == EmitMode::kTrue && iface == ex->interface) Emit(name, value);
    return Reply::Return();
  }
  return Reply::Err(kErrUnknownMethod, "Unknown method '" + call.member + "' or interface '" +
                                           kPropertiesInterface + "'.");
}

// Copies the connection and names under mu_ and sends after releasing it. A failed send is only
// logged; the caller is not told and the field keeps its new value.
void DBusProxy::Emit(const std::string& name, const Value& value) {
  ConnPtr c;
  std::string iface, path;
  {
    std::lock_guard lock(mu_);
    if (!conn_ || !core_) {
      LOG_DEBUG("property {} changed before export; no signal sent", name);
      return;
    }
    c = conn_;
    iface = exported_->interface;
    path = exported_->path;
  }
  VariantMap changed{{name, value}};
  auto r = c->Emit(path, kPropertiesInterface, "PropertiesChanged",
                   {Value(iface), Value(changed), Value::Array("s", {})});
  if (!r) {
    LOG_ERROR("Failed to emit prop changed: name={},value={},err={}", name, value.ToString(),
              r.error().Text());
  }
}

// An equal value returns early and sends no signal. The same pattern serves the other setters.
void DBusProxy::SetStrProp(std::string& field, const std::string& name, std::string value) {
  {
    std::lock_guard lock(prop_mu_);
    if (field == value) return;
    // Copied rather than moved, because the signal below needs the value and reading the field
    // there would need the lock again.
    field = value;
  }
  Emit(name, Value(std::move(value)));
}

void DBusProxy::SetBoolProp(bool& field, const std::string& name, bool value) {
  {
    std::lock_guard lock(prop_mu_);
    if (field == value) return;
    field = value;
  }
  Emit(name, Value(value));
}

void DBusProxy::SetInt64Prop(std::int64_t& field, const std::string& name, std::int64_t value) {
  {
    std::lock_guard lock(prop_mu_);
    if (field == value) return;
    field = value;
  }
  Emit(name, Value(value));
}

void DBusProxy::SetMapProp(std::optional<VariantMap>& field, const std::string& name,
                           std::optional<VariantMap> value) {
  {
    std::lock_guard lock(prop_mu_);
    if (MapsEqual(field, value)) {
      LOG_DEBUG("skip send change message!!!");
      return;
    }
    field = value;
  }
  // The bus has no absent value, so a cleared map is announced as an empty one, just as Get reads
  // it through the codec for optional fields.
  Emit(name, Value(value.value_or(VariantMap{})));
}

// Before export the connection is null and the interface empty, so "Changed" is logged as
// ".Changed" and the call returns an error.
Result<> DBusProxy::SignalEmit(const std::string& name, std::vector<Value> values) {
  ConnPtr c;
  std::string iface, path;
  {
    std::lock_guard lock(mu_);
    if (conn_ && exported_) {
      c = conn_;
      iface = exported_->interface;
      path = exported_->path;
    }
  }
  std::string full = iface + "." + name;
  LOG_INFO("SignalEmit name={}", full);
  // However many values there are, the signal has one argument: two values become an array of two
  // variants, none an empty array.
  Value list = Value::VariantArray(values);
  Result<> r = c ? c->Emit(path, iface, name, {list}) : Fail("service is not exported");
  if (!r) {
    LOG_ERROR("The signal:[{}] failed to emited value:[{}]", full, list.ToString());
    return r;
  }
  return {};
}

// The method being served on this thread wins; outside a handler the name comes from the function
// that called NewError, captured by the default argument.
WrapError DBusProxy::NewError(const Error& err, std::source_location where) const {
  std::string method = CurrentMethod();
  if (method.empty()) method = BareFunctionName(where.function_name());
  std::string iface;
  {
    std::lock_guard lock(mu_);
    iface = interface_;
  }
  return WrapError{iface + "." + method, err.Text()};
}

WrapError DBusProxy::NewError(const Result<>& r, std::source_location where) const {
  // Success gives the empty error, which the method's reply conversion turns into a normal return.
  if (r) return WrapError{};
  // where is passed on so that the name stays that of the original caller, not of this overload.
  return NewError(r.error(), where);
}

// ---- signal watchers ----

struct SignalWatch::Queue {
  explicit Queue(std::size_t depth) : channel(depth) {}
  runtime::Channel<Message> channel;
  // Set from the first dropped signal until one fits again: a flood logs
  // one warning, not one per signal.
  std::atomic<bool> dropping{false};
};

// The current watch is ended first: its task holds its own share of the queue and would go on
// waiting if the channel were dropped unclosed. Self-assignment is skipped because Stop would
// discard the very watch being kept.
SignalWatch& SignalWatch::operator=(SignalWatch&& o) noexcept {
  if (this != &o) {
    Stop();
    slot_ = std::move(o.slot_);
    queue_ = std::move(o.queue_);
  }
  return *this;
}

// The match goes first so that no more signals are queued, then closing the channel lets the task
// end. queue_ is null in a default-made or moved-from watch. Nothing here joins the task, so its
// handler may still be busy when Stop returns.
void SignalWatch::Stop() {
  slot_.Reset();
  if (queue_) queue_->channel.Close();
  queue_.reset();
}

Result<SignalWatch> WatchSignals(const ConnPtr& conn, const std::string& rule, std::size_t depth,
                                 std::string guard, std::function<void(const Message&)> handle) {
  if (!conn) return Fail("input param error");
  auto queue = std::make_shared<SignalWatch::Queue>(depth);
  auto slot = conn->AddMatch(rule, [queue, rule](const Message& m) {
    // exchange returns the old flag, so only the first drop of a run warns. With depth 2 and a
    // busy handler, five signals queue two, warn at the third and drop the last two silently; the
    // next one that fits clears the flag.
    if (queue->channel.TrySend(m)) {
      queue->dropping.store(false, std::memory_order_relaxed);
    } else if (!queue->dropping.exchange(true, std::memory_order_relaxed)) {
      LOG_WARN("signal queue full, signals dropped: {}", rule);
    }
  });
  if (!slot) return tl::unexpected(slot.error());
  // The watcher's thread is named after its guard text ("MonitorLogin fail
  // err=" → "MonitorLogin"), so per-thread figures show whose it is.
  std::string name = guard.substr(0, std::min(guard.find(" fail"), guard.find(" panic")));
  // A missing marker gives npos, so the earlier one found wins and a guard with neither is used
  // whole. "Watch keys panic err=" becomes "Watch-keys".
  std::replace(name.begin(), name.end(), ' ', '-');
  // Runs only after the match was added, so a failure leaves no task behind; signals arriving in
  // between wait in the queue. The name is cut out above because guard is moved away here.
  runtime::Go(std::move(guard), [queue, name = std::move(name), handle = std::move(handle)] {
    runtime::NameThread(name);
    while (auto m = queue->channel.Receive()) handle(*m);
  });
  SignalWatch watch;
  watch.slot_ = std::move(*slot);
  watch.queue_ = std::move(queue);
  return watch;
}

}  // namespace orrery::bus
