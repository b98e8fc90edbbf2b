#include "runtime/workers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "runtime/guard.h"

namespace orrery::rt {
namespace {

constexpr std::size_t kMaxThreads = 1024;
constexpr auto kIdleExit = std::chrono::seconds(30);

struct Task {
  std::string guard;
  std::function<void()> fn;
};

class Pool {
 public:
  void Submit(Task task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_ >= kMaxThreads) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { Run(); }).detach();
  }

  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdleExit, [this] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
      Task t = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Guard(t.guard, t.fn);
      t = Task{};
      lock.lock();
    }
  }

  // Guards every field below.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// Never destroyed: detached workers may outlive static destruction.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

void Go(std::string guard_text, std::function<void()> fn) {
  ThePool().Submit({std::move(guard_text), std::move(fn)});
}

std::size_t WorkerCount() { return ThePool().Threads(); }

}  // namespace orrery::rt
