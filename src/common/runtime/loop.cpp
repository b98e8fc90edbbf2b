/*
 * Runs one detached thread that waits in sd-event and, when woken through an eventfd, runs the
 * functions other threads have queued. Post appends under the mutex and then writes the eventfd;
 * the I/O callback empties the counter and calls Drain, which takes the whole queue at once.
 * Ticker builds on this by creating, rearming and dropping its timer source on the loop thread
 * alone, so that state needs no lock. Posted functions run in order, so a Stop takes effect after
 * the timer has been set up.
 */
#include "runtime/loop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/owners.h"
#include "runtime/guard.h"
#include "runtime/workers.h"

namespace orrery::runtime {

EventLoop& EventLoop::Main() {
  static EventLoop* loop = new EventLoop;
  return *loop;
}

// Returns only once the thread has set event_, wake_fd_ and thread_id_, so other methods can read
// them without a lock.
EventLoop::EventLoop() {
  std::promise<void> ready;
  auto started = ready.get_future();
  std::thread([this, &ready] {
    pthread_setname_np(pthread_self(), "event-loop");
    thread_id_ = std::this_thread::get_id();
    if (sd_event_new(&event_) < 0) std::abort();
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) std::abort();
    sd_event_add_io(
        event_, nullptr, wake_fd_, EPOLLIN,
        [](sd_event_source*, int fd, uint32_t, void* self) {
          uint64_t n;
          // One read takes the whole counter and resets it; the next fails with EAGAIN and ends
          // the loop. Emptying it before Drain means a Post arriving in between causes another
          // wake-up and is not lost.
          while (::read(fd, &n, sizeof n) > 0) {
          }
          static_cast<EventLoop*>(self)->Drain();
          return 0;
        },
        this);
    ready.set_value();
    int r = sd_event_loop(event_);
    std::fprintf(stderr, "event loop ended: %s\n", std::strerror(-r));
    std::abort();
  }).detach();
  started.wait();
}

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  // eventfd merges writes; one wake drains everything queued so far.
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventLoop::Drain() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      // The batch runs without mu_ held, so a function may itself call Post; the outer loop then
      // picks up what it added.
      batch.swap(queue_);
    }
    if (batch.empty()) return;
    for (auto& fn : batch) Guard("event loop task fail err=", fn);
  }
}

struct Ticker::State {
  std::chrono::microseconds period;
  std::string guard;
  std::function<void()> fn;
  std::function<bool()> due;
  bus::EventSourcePtr source;  // loop thread only
  bool stopped = false;        // loop thread only
};

Ticker::Ticker(std::chrono::microseconds period, std::string guard_text, std::function<void()> fn,
               std::function<bool()> due)
    : state_(std::make_shared<State>()) {
  state_->due = std::move(due);
  // A period of 0 or -5 becomes 1 microsecond; a negative count would turn into a huge unsigned
  // delay below.
  state_->period = period.count() > 0 ? period : std::chrono::microseconds(1);
  state_->guard = std::move(guard_text);
  state_->fn = std::move(fn);
  auto st = state_;
  EventLoop::Main().Post([st] {
    if (st->stopped) return;
    // The heap-held shared_ptr gives the C callback a plain pointer that keeps State alive. If
    // adding the timer fails, the unique_ptr frees it.
    auto holder = std::make_unique<std::shared_ptr<State>>(st);
    sd_event_source* source = nullptr;
    int r = sd_event_add_time_relative(
        EventLoop::Main().Event(), &source, CLOCK_MONOTONIC, st->period.count(), 0,
        [](sd_event_source* s, uint64_t, void* data) {
          auto& state = *static_cast<std::shared_ptr<State>*>(data);
          // Stays true if the predicate throws, so the task is then started anyway.
          bool due = true;
          if (state->due) Guard(state->guard, [&] { due = state->due(); });
          if (due) Go(state->guard, state->fn);
          // A time source fires once by default, so each tick sets the next expiry from the
          // present moment and enables it again. Ticks missed while the loop was busy are not made
          // up.
          sd_event_source_set_time_relative(s, state->period.count());
          sd_event_source_set_enabled(s, SD_EVENT_ON);
          return 0;
        },
        holder.get());
    if (r < 0) return;
    st->source.reset(source);
    sd_event_source_set_destroy_callback(
        source, [](void* data) { delete static_cast<std::shared_ptr<State>*>(data); });
    holder.release();  // the source's now
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  if (!state_) return;
  // The move leaves state_ null, so a second Stop, or the destructor after Stop, does nothing.
  // Stop does not wait, and a task already given to a worker may still run afterwards.
  auto st = std::move(state_);
  EventLoop::Main().Post([st] {
    st->stopped = true;
    st->source.reset();
  });
}

}  // namespace orrery::runtime
