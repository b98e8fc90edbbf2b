#include "bus/monitor.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/mask.h"
#include "bus/identity.h"
#include "bus/service.h"
#include "runtime/channel.h"
#include "runtime/workers.h"

namespace orrery::bus {
namespace {

constexpr std::size_t kQueueSize = 10;

// Masks map entries with secret-looking keys at any depth.
Value MaskNested(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kDict: {
      std::vector<std::pair<Value, Value>> entries;
      for (const auto& [k, x] : *v.Entries()) {
        const std::string* key = k.AsString();
        if (key && IsSecretName(*key)) {
          entries.emplace_back(
              k, x.kind() == Value::Kind::kVariant ? Value::Variant(Value(kMask)) : Value(kMask));
        } else {
          entries.emplace_back(k, MaskNested(x));
        }
      }
      // A masked entry may no longer fit the value type; log form only.
      return Value::Dict(v.KeySig(), v.ValueSig(), std::move(entries));
    }
    case Value::Kind::kArray: {
      std::vector<Value> items;
      for (const auto& x : *v.Items()) items.push_back(MaskNested(x));
      return Value::Array(v.ElemSig(), std::move(items));
    }
    case Value::Kind::kStruct: {
      std::vector<Value> items;
      for (const auto& x : *v.Items()) items.push_back(MaskNested(x));
      return Value::Struct(std::move(items));
    }
    case Value::Kind::kVariant:
      return Value::Variant(MaskNested(*v.Inner()));
    default:
      return v;
  }
}

const SecretArgs& SecretsOf(const std::map<std::string, SecretArgs>& secrets,
                            const std::string& member) {
  static const SecretArgs kNone;
  auto it = secrets.find(member);
  return it == secrets.end() ? kNone : it->second;
}

std::string FormatArgs(const std::vector<Value>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i].ToString();
  }
  return out + "]";
}

[[noreturn]] void Die() {
  (void)log::Flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

std::vector<Value> MaskCallArgs(const SecretArgs& secrets, const std::vector<Value>& args) {
  std::vector<Value> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(secrets.all ? Value(kMask) : MaskNested(a));
  for (int i : secrets.positions) {
    if (i >= 0 && static_cast<size_t>(i) < out.size()) out[i] = Value(kMask);
  }
  if (secrets.keys.empty()) return out;
  for (auto& a : out) {
    if (a.kind() != Value::Kind::kDict) continue;
    std::vector<std::pair<Value, Value>> entries;
    for (const auto& [k, x] : *a.Entries()) {
      const std::string* key = k.AsString();
      const bool secret =
          key && std::find(secrets.keys.begin(), secrets.keys.end(), *key) != secrets.keys.end();
      entries.emplace_back(k, secret ? Value::Variant(Value(kMask)) : x);
    }
    a = Value::Dict(a.KeySig(), a.ValueSig(), std::move(entries));
  }
  return out;
}

struct CallMonitor::State {
  std::shared_ptr<runtime::Channel<Message>> queue =
      std::make_shared<runtime::Channel<Message>>(kQueueSize);
  ConnPtr own;
  Slot filter;
  std::atomic<bool> stopped{false};
};

CallMonitor::~CallMonitor() { Stop(); }

void CallMonitor::Stop() {
  if (!state_ || state_->stopped.exchange(true)) return;
  state_->queue->Close();
}

std::shared_ptr<CallMonitor> DbusCallMonitor(ConnPtr conn, DBusCore* core) {
  auto monitor = std::shared_ptr<CallMonitor>(new CallMonitor);
  auto st = std::make_shared<CallMonitor::State>();
  monitor->state_ = st;
  const std::string iface = core->GetDBusInterface();
  // The marks of the method table, by member (every method, marked or
  // not); read once, the table is fixed.
  std::map<std::string, SecretArgs> secrets;
  for (auto& m : core->MakeMethods()) secrets.emplace(m.name, std::move(m.secrets));

  // A connection of its own that serves nothing: it consumes every message
  // it overhears (otherwise the bus library would answer overheard calls
  // with an error that reaches the real caller first).
  auto own = conn->Address().empty() ? Connection::Open(Connection::Kind::kSession)
                                     : Connection::OpenAddress(conn->Address());
  if (!own) {
    LOG_ERROR("Failed to connect to session bus: {}", own.error().Text());
    Die();
  }
  st->own = *own;
  const std::string me = st->own->UniqueName();
  auto queue = st->queue;
  auto filter = st->own->AddFilter([queue, me](const Message& m) {
    if (m.destination == me) return false;
    if (m.type == MessageType::kSignal && m.destination.empty()) return false;
    queue->TrySend(m);  // a full queue drops: the monitor only feeds a debug log
    return true;
  });
  if (!filter) {
    LOG_ERROR("Failed to add match: {}", filter.error().Text());
    Die();
  }
  st->filter = std::move(*filter);
  for (const char* type : {"method_call", "method_return", "error"}) {
    std::string rule =
        std::string("eavesdrop='true',type='") + type + "',interface='" + iface + "'";
    auto r = st->own->Call(kDBusName, kDBusPath, kDBusInterface, "AddMatch", {Value(rule)});
    if (!r) {
      LOG_ERROR("Failed to add match: {}", r.error().Text());
      Die();
    }
  }

  runtime::Go("DbusCallMonitor panic:", [st, conn, secrets = std::move(secrets)] {
    runtime::NameThread("call-monitor");
    while (auto msg = st->queue->Receive()) {
      // The monitor exists for this debug line; without it there is nothing
      // to resolve.
      if (!log::Enabled(log::Level::kDebug)) continue;
      std::string sender_path, dest_path;
      if (!msg->sender.empty()) {
        auto p = GetDbusSender(msg->sender, conn);
        if (!p) {
          LOG_ERROR("watch method_call error:[{}]", p.error().Text());
          continue;
        }
        sender_path = *p;
      }
      if (!msg->destination.empty()) {
        auto p = GetDbusSender(msg->destination, conn);
        if (!p) {
          LOG_ERROR("watch method_call error:[{}]", p.error().Text());
          continue;
        }
        dest_path = *p;
      }
      // A call to a method the table lacks has no marks to mask by (a
      // passphrase sent to a misspelt method): its arguments are not logged.
      const bool unknown =
          msg->type == MessageType::kMethodCall && secrets.find(msg->member) == secrets.end();
      LOG_DEBUG(
          "monitor type is [{}] call sender path is [{}], receiver path is [{}], interface is "
          "[{}], member is [{}], "
          "params is [{}]",
          MessageTypeName(msg->type), sender_path, dest_path, msg->interface, msg->member,
          unknown ? fmt::format("{} arguments of an unknown method, not shown", msg->args.size())
                  : FormatArgs(MaskCallArgs(SecretsOf(secrets, msg->member), msg->args)));
    }
    st->filter.Reset();
    if (st->own) st->own->Close();
    st->own.reset();
  });
  return monitor;
}

}  // namespace orrery::bus
