#include "keyring/keyring.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "bus/owners.h"
#include "runtime/workers.h"

// The Secret Service is spoken directly over one private session-bus
// connection of the keyring layer (SharedClient below), kept between calls.
// It follows a change of the bus address, and a call that fails on it is
// tried once more on a fresh connection, so a restarted keyring costs no
// failed call. A keyring that hangs holds up the calls behind it; each
// caller still gives up after kCallLimit.
// Secrets travel with the "plain" transfer algorithm: the bus is local and
// only the user's own processes may eavesdrop on it, and those can read the
// keyring anyway.

namespace orrery::keyring {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultAlias = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kContentType = "text/plain; charset=utf8";
// How long an unlock prompt may take before the call gives up. The caller
// stops waiting after one second; this only bounds the background task.
constexpr uint64_t kPromptLimitUsec = 60ull * 1000 * 1000;

using bus::BusError;
using bus::BusPtr;
using bus::MessagePtr;
using bus::SlotPtr;

Error Errno(int r, std::string_view what) {
  return Error(fmt::format("{}: {}", what, std::strerror(-r)));
}

// One conversation with the Secret Service: a private bus connection and an
// open "plain" transfer session on it.
class Client {
 public:
  static Result<Client> Open() {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    if (r < 0) return Fail(Errno(r, "connect session bus"));
    Client c(BusPtr{raw});
    auto session = c.OpenSession();
    if (!session) return Fail(session.error());
    c.session_ = *session;
    return c;
  }

  // Open, with anything the bus sent it unasked (NameAcquired, stray
  // calls) handled, so that nothing piles up between calls.
  bool Usable() {
    int r;
    while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
    }
    return r >= 0 && sd_bus_is_open(bus_.get()) > 0;
  }

  // The collection that holds our items, unlocked. Locked is read afresh on
  // each call: a search in a locked collection silently finds nothing, which
  // must not be mistaken for a missing item.
  Result<std::string> Collection() {
    auto collections = GetObjectPaths(kServicePath, kServiceIface, "Collections");
    if (!collections) return Fail(collections.error());
    std::string path = kDefaultAlias;
    for (const auto& p : *collections) {
      if (p == kLoginCollection) path = kLoginCollection;
    }
    auto locked = IsLocked(path);
    if (!locked) return Fail(locked.error());
    if (!*locked) return path;
    if (auto u = Unlock(path); !u) return Fail(u.error());
    locked = IsLocked(path);
    if (!locked) return Fail(locked.error());
    if (*locked) return Fail(fmt::format("keyring collection {} is locked", path));
    return path;
  }

  // Items whose attributes include service and user, in every collection,
  // the unlocked and the locked ones apart.
  struct Found {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
    bool empty() const { return unlocked.empty() && locked.empty(); }
  };
  Result<Found> Search(const std::string& service, const std::string& user) {
    auto m = NewCall(kServicePath, kServiceIface, "SearchItems");
    if (!m) return Fail(m.error());
    if (int r = AppendAttributes(m->get(), service, user); r < 0)
      return Fail(Errno(r, "SearchItems"));
    auto reply = Call(m->get());
    if (!reply) return Fail(reply.error());
    auto unlocked = ReadObjectPaths(reply->get());
    if (!unlocked) return Fail(unlocked.error());
    auto locked = ReadObjectPaths(reply->get());
    if (!locked) return Fail(locked.error());
    return Found{std::move(*unlocked), std::move(*locked)};
  }

  Result<std::string> GetSecret(const std::string& item) {
    auto m = NewCall(item.c_str(), kItemIface, "GetSecret");
    if (!m) return Fail(m.error());
    if (int r = sd_bus_message_append(m->get(), "o", session_.c_str()); r < 0)
      return Fail(Errno(r, "GetSecret"));
    auto reply = Call(m->get());
    if (!reply) return Fail(reply.error());
    sd_bus_message* msg = reply->get();
    const void* value = nullptr;
    size_t size = 0;
    int r = sd_bus_message_enter_container(msg, 'r', "oayays");
    if (r >= 0) r = sd_bus_message_skip(msg, "oay");
    if (r >= 0) r = sd_bus_message_read_array(msg, 'y', &value, &size);
    if (r < 0) return Fail(Errno(r, "read secret"));
    return std::string(static_cast<const char*>(value), size);
  }

  Result<> CreateItem(const std::string& collection, const std::string& service,
                      const std::string& user, const std::string& label,
                      const std::string& secret) {
    auto m = NewCall(collection.c_str(), kCollectionIface, "CreateItem");
    if (!m) return Fail(m.error());
    sd_bus_message* msg = m->get();
    int r = sd_bus_message_open_container(msg, 'a', "{sv}");
    if (r >= 0)
      r = sd_bus_message_append(msg, "{sv}", "org.freedesktop.Secret.Item.Label", "s",
                                label.c_str());
    if (r >= 0) r = sd_bus_message_open_container(msg, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(msg, "s", "org.freedesktop.Secret.Item.Attributes");
    if (r >= 0) r = sd_bus_message_open_container(msg, 'v', "a{ss}");
    if (r >= 0) r = AppendAttributes(msg, service, user);
    if (r >= 0) r = sd_bus_message_close_container(msg);
    if (r >= 0) r = sd_bus_message_close_container(msg);
    if (r >= 0) r = sd_bus_message_close_container(msg);
    if (r >= 0) r = sd_bus_message_open_container(msg, 'r', "oayays");
    if (r >= 0) r = sd_bus_message_append(msg, "o", session_.c_str());
    if (r >= 0) r = sd_bus_message_append_array(msg, 'y', "", 0);
    if (r >= 0) r = sd_bus_message_append_array(msg, 'y', secret.data(), secret.size());
    if (r >= 0) r = sd_bus_message_append(msg, "s", kContentType);
    if (r >= 0) r = sd_bus_message_close_container(msg);
    if (r >= 0) r = sd_bus_message_append(msg, "b", 1);  // replace an item with the same attributes
    if (r < 0) return Fail(Errno(r, "CreateItem"));
    auto reply = Call(msg);
    if (!reply) return Fail(reply.error());
    const char* item = nullptr;
    const char* prompt = nullptr;
    if (int rr = sd_bus_message_read(reply->get(), "oo", &item, &prompt); rr < 0)
      return Fail(Errno(rr, "CreateItem"));
    if (std::string_view(prompt) != "/") {
      if (auto p = RunPrompt(prompt); !p) return Fail(p.error());
    }
    return {};
  }

  Result<> DeleteItem(const std::string& item) {
    auto m = NewCall(item.c_str(), kItemIface, "Delete");
    if (!m) return Fail(m.error());
    auto reply = Call(m->get());
    if (!reply) return Fail(reply.error());
    const char* prompt = nullptr;
    if (int r = sd_bus_message_read(reply->get(), "o", &prompt); r < 0)
      return Fail(Errno(r, "Delete"));
    if (std::string_view(prompt) != "/") {
      if (auto p = RunPrompt(prompt); !p) return Fail(p.error());
    }
    return {};
  }

 private:
  explicit Client(BusPtr bus) : bus_(std::move(bus)) {}

  Result<MessagePtr> NewCall(const char* path, const char* iface, const char* member) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, kBusName, path, iface, member);
    if (r < 0) return Fail(Errno(r, member));
    return MessagePtr(raw);
  }

  Result<MessagePtr> Call(sd_bus_message* m) {
    BusError err;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call(bus_.get(), m, 0, err.get(), &raw);
    if (r < 0) return Fail(err.ToError(r));
    return MessagePtr(raw);
  }

  static int AppendAttributes(sd_bus_message* m, const std::string& service,
                              const std::string& user) {
    int r = sd_bus_message_open_container(m, 'a', "{ss}");
    if (r >= 0) r = sd_bus_message_append(m, "{ss}", "service", service.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{ss}", "username", user.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  static Result<std::vector<std::string>> ReadObjectPaths(sd_bus_message* m) {
    std::vector<std::string> out;
    int r = sd_bus_message_enter_container(m, 'a', "o");
    if (r < 0) return Fail(Errno(r, "read object paths"));
    const char* p = nullptr;
    while ((r = sd_bus_message_read(m, "o", &p)) > 0) out.emplace_back(p);
    if (r < 0) return Fail(Errno(r, "read object paths"));
    if ((r = sd_bus_message_exit_container(m)) < 0) return Fail(Errno(r, "read object paths"));
    return out;
  }

  Result<std::string> OpenSession() {
    auto m = NewCall(kServicePath, kServiceIface, "OpenSession");
    if (!m) return Fail(m.error());
    if (int r = sd_bus_message_append(m->get(), "sv", "plain", "s", ""); r < 0)
      return Fail(Errno(r, "OpenSession"));
    auto reply = Call(m->get());
    if (!reply) return Fail(reply.error());
    const char* path = nullptr;
    int r = sd_bus_message_skip(reply->get(), "v");
    if (r >= 0) r = sd_bus_message_read(reply->get(), "o", &path);
    if (r < 0) return Fail(Errno(r, "OpenSession"));
    return std::string(path);
  }

  Result<std::vector<std::string>> GetObjectPaths(const char* path, const char* iface,
                                                  const char* name) {
    BusError err;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_get_property(bus_.get(), kBusName, path, iface, name, err.get(), &raw, "ao");
    if (r < 0) return Fail(err.ToError(r));
    MessagePtr reply(raw);
    return ReadObjectPaths(reply.get());
  }

  Result<bool> IsLocked(const std::string& collection) {
    BusError err;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_get_property(bus_.get(), kBusName, collection.c_str(), kCollectionIface,
                                "Locked", err.get(), &raw, "b");
    if (r < 0) return Fail(err.ToError(r));
    MessagePtr reply(raw);
    int locked = 0;
    if ((r = sd_bus_message_read(reply.get(), "b", &locked)) < 0)
      return Fail(Errno(r, "read Locked"));
    return locked != 0;
  }

  Result<> Unlock(const std::string& collection) {
    auto m = NewCall(kServicePath, kServiceIface, "Unlock");
    if (!m) return Fail(m.error());
    if (int r = sd_bus_message_append(m->get(), "ao", 1, collection.c_str()); r < 0)
      return Fail(Errno(r, "Unlock"));
    auto reply = Call(m->get());
    if (!reply) return Fail(reply.error());
    if (auto skipped = ReadObjectPaths(reply->get()); !skipped) return Fail(skipped.error());
    const char* prompt = nullptr;
    if (int r = sd_bus_message_read(reply->get(), "o", &prompt); r < 0)
      return Fail(Errno(r, "Unlock"));
    if (std::string_view(prompt) == "/") return {};
    return RunPrompt(prompt);
  }

  // Shows a prompt of the keyring (e.g. the unlock dialog) and waits for
  // its Completed signal.
  Result<> RunPrompt(const std::string& prompt) {
    struct Outcome {
      bool done = false;
      bool dismissed = false;
    } outcome;
    sd_bus_slot* raw_slot = nullptr;
    int r = sd_bus_match_signal(
        bus_.get(), &raw_slot, kBusName, prompt.c_str(), kPromptIface, "Completed",
        [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
          auto* o = static_cast<Outcome*>(userdata);
          int dismissed = 0;
          if (sd_bus_message_read(m, "b", &dismissed) >= 0) o->dismissed = dismissed != 0;
          o->done = true;
          return 0;
        },
        &outcome);
    if (r < 0) return Fail(Errno(r, "watch prompt"));
    SlotPtr slot(raw_slot);
    auto m = NewCall(prompt.c_str(), kPromptIface, "Prompt");
    if (!m) return Fail(m.error());
    if ((r = sd_bus_message_append(m->get(), "s", "")) < 0) return Fail(Errno(r, "Prompt"));
    if (auto reply = Call(m->get()); !reply) return Fail(reply.error());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(kPromptLimitUsec);
    while (!outcome.done) {
      r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return Fail(Errno(r, "wait for prompt"));
      if (r > 0) continue;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        return Fail("keyring prompt did not complete");
      r = sd_bus_wait(bus_.get(),
                      std::chrono::duration_cast<std::chrono::microseconds>(left).count());
      if (r < 0) return Fail(Errno(r, "wait for prompt"));
    }
    if (outcome.dismissed) return Fail("keyring prompt dismissed");
    return {};
  }

  BusPtr bus_;
  std::string session_;
};

// The one conversation of the process, opened on first use and kept: a
// keyring call then costs its own requests only, not a connection, the
// authentication and a transfer session each time. Calls take turns on it.
// It is opened afresh when it was closed, when the session bus address
// changed, and for a second try when a call on a kept conversation failed:
// a restarted keyring no longer knows the transfer session.
class SharedClient {
 public:
  template <typename T>
  Result<T> Run(const std::function<Result<T>(Client&)>& op) {
    std::lock_guard lock(mu_);
    const std::string address = CurrentAddress();
    bool fresh = false;
    if (!client_ || address != address_ || !client_->Usable()) {
      client_.reset();
      auto c = Client::Open();
      if (!c) return Fail(c.error());
      client_.emplace(std::move(*c));
      address_ = address;
      fresh = true;
    }
    Result<T> r = op(*client_);
    if (r || fresh || r.error().Text() == kNotFound) return r;
    client_.reset();
    auto c = Client::Open();
    if (!c) return Fail(c.error());
    client_.emplace(std::move(*c));
    return op(*client_);
  }

 private:
  static std::string CurrentAddress() {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return a ? a : "";
  }

  std::mutex mu_;
  std::optional<Client> client_;  // guarded by mu_
  std::string address_;           // guarded by mu_
};

SharedClient& Shared() {
  static SharedClient* shared = new SharedClient;  // never destroyed: workers may outlive exit
  return *shared;
}

// Reads and deletes search first: an item that is in no collection, locked
// or not, is missing without looking further, and an unlocked one is read
// at once. Only a locked one makes the collection be unlocked (Collection)
// and the search be repeated.
Result<std::string> GetSync(const std::string& service, const std::string& user) {
  return Shared().Run<std::string>([&](Client& c) -> Result<std::string> {
    auto found = c.Search(service, user);
    if (!found) return Fail(found.error());
    if (found->empty()) return Fail(kNotFound);
    if (found->unlocked.empty()) {
      if (auto coll = c.Collection(); !coll) return Fail(coll.error());
      found = c.Search(service, user);
      if (!found) return Fail(found.error());
      if (found->empty()) return Fail(kNotFound);
    }
    const auto& items = found->unlocked.empty() ? found->locked : found->unlocked;
    return c.GetSecret(items.front());
  });
}

Result<> SetSync(const std::string& service, const std::string& user, const std::string& secret) {
  return Shared().Run<void>([&](Client& c) -> Result<> {
    auto coll = c.Collection();
    if (!coll) return Fail(coll.error());
    return c.CreateItem(*coll, service, user,
                        fmt::format("Password for '{}' on '{}'", user, service), secret);
  });
}

Result<> DeleteSync(const std::string& service, const std::string& user) {
  return Shared().Run<void>([&](Client& c) -> Result<> {
    auto found = c.Search(service, user);
    if (!found) return Fail(found.error());
    if (found->empty()) return Fail(kNotFound);
    if (auto coll = c.Collection(); !coll) return Fail(coll.error());
    found = c.Search(service, user);
    if (!found) return Fail(found.error());
    if (found->empty()) return Fail(kNotFound);
    for (const auto* list : {&found->unlocked, &found->locked}) {
      for (const auto& item : *list) {
        if (auto r = c.DeleteItem(item); !r) return r;
      }
    }
    return {};
  });
}

// Runs op as a background task and waits for it at most kCallLimit. The task
// owns its share of the state, so a result that arrives after the caller has
// given up is simply dropped.
template <typename T>
Result<T> RunLimited(std::string guard, const char* timeout_text, std::function<Result<T>()> op) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;  // guarded by mu
  };
  auto state = std::make_shared<State>();
  runtime::Go(std::move(guard), [state, op = std::move(op)] {
    std::optional<Result<T>> r;
    try {
      r = op();
    } catch (const std::exception& e) {
      r = Result<T>(Fail(e.what()));
    }
    std::lock_guard lock(state->mu);
    state->result = std::move(r);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_for(lock, kCallLimit, [&] { return state->result.has_value(); })) {
    LOG_ERROR("{}", timeout_text);
    return Fail(timeout_text);
  }
  return std::move(*state->result);
}

}  // namespace

Result<std::string> Get(std::string_view service, std::string_view user) {
  return RunLimited<std::string>(
      "keyring.Get", kGetTimeout,
      [s = std::string(service), u = std::string(user)] { return GetSync(s, u); });
}

Result<> Set(std::string_view service, std::string_view user, std::string_view secret) {
  return RunLimited<void>("keyring.Set", kSetTimeout,
                          [s = std::string(service), u = std::string(user),
                           v = std::string(secret)] { return SetSync(s, u, v); });
}

Result<> Delete(std::string_view service, std::string_view user) {
  return RunLimited<void>(
      "keyring.Delete", kDeleteTimeout,
      [s = std::string(service), u = std::string(user)] { return DeleteSync(s, u); });
}

}  // namespace orrery::keyring
