// A settings daemon for the tests of the sync manager and service: serves
// com.orrery.sync.Config for chosen modules at /standin/<module> from
// documents in memory, on a connection of its own to the session bus, and
// records every Set.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/connection.h"
#include "bus/service.h"

namespace orrery::sync::testing_support {

// A settings daemon: serves com.orrery.sync.Config for chosen modules at
// /standin/<module> from documents in memory and records every Set.
class Standin {
 public:
  Standin() {
    auto c = bus::Connection::Open(bus::Connection::Kind::kSession);
    if (!c) throw std::runtime_error(c.error().Text());
    conn_ = *c;
  }
  std::string Name() const { return conn_->UniqueName(); }
  static std::string Path(const std::string& module) { return "/standin/" + module; }

  void Serve(const std::string& module, const std::string& doc) {
    {
      std::lock_guard lock(mu_);
      docs_[module] = doc;
    }
    auto slot = conn_->AddObject(Path(module), [this, module](const bus::Message& call) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        if (call.member == "Get") hook = std::exchange(hooks_[module], nullptr);
      }
      if (hook) hook();
      std::unique_lock lock(mu_);
      if (hang_.count(module)) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        lock.lock();
      }
      if (fail_.count(module)) return bus::Reply::Err(bus::kErrFailed, "settings daemon failed");
      if (call.member == "Get") return bus::Reply::Return({bus::Value::Bytes(docs_[module])});
      if (call.member == "Set") {
        auto args = bus::ReadArgs<std::vector<std::uint8_t>>(call);
        if (!args) return bus::Reply::Err(bus::kErrInvalidArgs, args.error().Text());
        const auto& b = std::get<0>(*args);
        docs_[module].assign(b.begin(), b.end());
        sets_[module].push_back(docs_[module]);
        return bus::Reply::Return();
      }
      return bus::Reply::Err(bus::kErrUnknownMethod, call.member);
    });
    if (!slot) throw std::runtime_error(slot.error().Text());
    slots_.push_back(std::move(*slot));
  }
  void Edit(const std::string& module, const std::string& doc) {
    std::lock_guard lock(mu_);
    docs_[module] = doc;
  }
  nlohmann::json Doc(const std::string& module) {
    std::lock_guard lock(mu_);
    return nlohmann::json::parse(docs_[module]);
  }
  std::vector<std::string> Sets(const std::string& module) {
    std::lock_guard lock(mu_);
    return sets_[module];
  }
  // f runs once, at the next Get of module, before it is answered.
  void OnceBeforeGet(const std::string& module, std::function<void()> f) {
    std::lock_guard lock(mu_);
    hooks_[module] = std::move(f);
  }
  // Answers module's calls only after two seconds.
  void Hang(const std::string& module) {
    std::lock_guard lock(mu_);
    hang_.insert(module);
  }
  void Fail(const std::string& module) {
    std::lock_guard lock(mu_);
    fail_.insert(module);
  }

 private:
  bus::ConnPtr conn_;
  std::mutex mu_;
  std::map<std::string, std::string> docs_;
  std::map<std::string, std::vector<std::string>> sets_;
  std::set<std::string> fail_;
  std::set<std::string> hang_;
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<bus::Slot> slots_;
};

}  // namespace orrery::sync::testing_support
