// The event loop: one thread per process owns sd-event and every sd-bus
// connection (sd-bus is not thread-safe). The loop only reads, dispatches and
// writes; it never blocks. Other threads hand it work with Post and, when
// they need the result, Call, which waits for it.
#pragma once

#include <systemd/sd-event.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace orrery::runtime {

class EventLoop {
 public:
  // The process-wide loop, started on first use; never destroyed.
  static EventLoop& Main();

  // Runs fn on the loop thread. Safe from any thread, never blocks.
  void Post(std::function<void()> fn);

  // Runs fn on the loop thread and waits for its result. Called on the loop
  // thread itself, it runs fn at once.
  template <typename F>
  auto Call(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (InLoopThread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    Post([task] { (*task)(); });
    return fut.get();
  }

  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_; }

  // The sd-event object; touch it only on the loop thread.
  sd_event* Event() const { return event_; }

 private:
  EventLoop();
  void Drain();

  sd_event* event_ = nullptr;
  int wake_fd_ = -1;
  std::thread::id thread_id_;
  std::mutex mu_;
  std::vector<std::function<void()>> queue_;  // guarded by mu_
};

// A repeating timer on the loop whose callback starts fn as a worker task
// under the guard text. Stop (or destruction) ends it.
//
// due, when given, is asked on the loop thread at each tick and the task is
// started only when it answers true: a tick with nothing to do then costs
// the loop one wake-up and wakes no worker. due must not block (take locks
// with try_lock and answer true when one is busy).
class Ticker {
 public:
  Ticker(std::chrono::microseconds period, std::string guard_text, std::function<void()> fn,
         std::function<bool()> due = {});
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orrery::runtime
