#include "runtime/workers.h"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "runtime/guard.h"

// Under AddressSanitizer the heap is the sanitizer's and glibc's allocator
// is never set up at start (the sanitizer takes mallopt): the first trims of
// workers that end together would each set it up, and the second thread's
// end then fails glibc's arena accounting ("a->attached_threads > 0"), which
// ends the process. There is nothing of glibc's to trim in such a build.
#if defined(__SANITIZE_ADDRESS__)
#define ORRERY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORRERY_ASAN 1
#endif
#endif

namespace orrery::runtime {
namespace {

constexpr const char* kWorkerName = "worker";

// Set by NameThread on a pool thread, so the pool renames it after the task.
thread_local bool t_renamed = false;

struct Task {
  std::string guard;
  std::function<void()> fn;
};

class Pool {
 public:
  void Submit(Task task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_ >= kMaxWorkers) {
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
    pthread_setname_np(pthread_self(), kWorkerName);
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lock, kWorkerIdleExit, [this] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        lock.unlock();
        // The pool shrinks after a burst: hand what the burst freed back to
        // the system (every arena, not only this thread's).
#ifndef ORRERY_ASAN
        malloc_trim(0);
#endif
        return;
      }
      Task t = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Guard(t.guard, t.fn);
      t = Task{};
      if (t_renamed) {
        pthread_setname_np(pthread_self(), kWorkerName);
        t_renamed = false;
      }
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

void NameThread(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  pthread_setname_np(pthread_self(), buf);
  t_renamed = true;
}

void LimitMallocArenas() {
  // Two arenas: the loop thread and the workers contend little on a 2-core
  // desktop daemon, and every extra arena is memory kept after a burst.
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold turns off glibc's sliding one: after large blocks
  // were freed it would otherwise serve 1 MiB bus strings from the heap,
  // where they stay. Blocks this large are mapped and unmapped on free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

}  // namespace orrery::runtime
