/*
 * Bounds the calls each user has in progress. Admit finds the caller's user ID, in its table or by
 * asking the bus, and AdmitUID takes a slot on that user's counter before it runs the call. The
 * slot is tied to the responder and comes back when the held object is destroyed, so the admitted
 * code does not release it.
 */
#include "callers/caller_limit.h"

#include <utility>

#include "base/log.h"
#include "bus/value.h"

namespace orrery::helper::callers {
namespace {

// Unique names remembered; past it the table starts over (a lookup costs
// one asynchronous call to the bus).
constexpr std::size_t kMaxNamesKept = 4096;
// User entries kept while idle before the table is swept.
constexpr std::size_t kMaxUsersKept = 256;

}  // namespace

void CallerLimit::Admit(const bus::Message& call, const bus::Responder& reply,
                        std::function<void()> admitted) {
  if (auto it = uids_.find(call.sender); it != uids_.end())
    return AdmitUID(it->second, call, reply, admitted);
  // Held weakly so that a pending lookup does not keep the limiter alive; if it is gone, the call
  // still gets an answer.
  std::weak_ptr<CallerLimit> weak = weak_from_this();
  // Copied because the lookup's answer comes after this function has returned, when the reference
  // may no longer be valid.
  auto shared = std::make_shared<const bus::Message>(call);
  conn_->CallAsync(bus::kDBusName, bus::kDBusPath, bus::kDBusInterface, "GetConnectionUnixUser",
                   {bus::Value(call.sender)},
                   [weak, shared, reply, admitted = std::move(admitted)](Result<bus::Message> r) {
                     auto self = weak.lock();
                     if (!self)
                       return reply.Send(bus::Reply::Err(bus::kErrFailed, "shutting down"));
                     auto uid = r && r->args.size() == 1 ? r->args[0].AsUint32() : std::nullopt;
                     if (!uid) {
                       LOG_ERROR("caller {} not looked up: {}", shared->sender,
                                 r ? "unexpected reply" : r.error().Text());
                       // The bus's own error name is passed on if there is one; a malformed reply
                       // or a nameless error becomes kErrFailed.
                       return reply.Send(bus::Reply::Err(
                           r || r.error().BusName().empty() ? bus::kErrFailed : r.error().BusName(),
                           r ? "unexpected reply" : r.error().Text()));
                     }
                     // Clearing costs only new lookups, because the counts live in the other
                     // table.
                     if (self->uids_.size() >= kMaxNamesKept) self->uids_.clear();
                     // Two calls from one sender may both have asked; emplace keeps the first
                     // entry.
                     self->uids_.emplace(shared->sender, *uid);
                     self->AdmitUID(*uid, *shared, reply, admitted);
                   });
}

void CallerLimit::AdmitUID(uid_t uid, const bus::Message& call, const bus::Responder& reply,
                           const std::function<void()>& admitted) {
  auto it = counts_.find(uid);
  if (it == counts_.end()) {
    // Users with calls in progress stay, so the table can grow past the limit. A zero seen here
    // cannot rise meanwhile, since slots are taken on this thread only.
    if (counts_.size() >= kMaxUsersKept)
      std::erase_if(counts_, [](const auto& e) { return e.second->load() == 0; });
    it = counts_.emplace(uid, std::make_shared<std::atomic<int>>(0)).first;
  }
  auto count = it->second;
  // fetch_add gives the count before this call: with a bound of 16, the sixteenth call sees 15 and
  // passes, the seventeenth sees 16 and gives its slot back.
  if (count->fetch_add(1) >= max_) {
    count->fetch_sub(1);
    LOG_DEBUG("user {} has {} calls in progress; {} refused", uid, max_, call.member);
    return reply.Send(bus::Reply::Err(bus::kErrLimitsExceeded, "too many calls in progress"));
  }
  // The slot is given back with the answer.
  struct Held {
    // Shared ownership lets the release work even after the table entry or the limiter is gone.
    std::shared_ptr<std::atomic<int>> count;
    ~Held() { count->fetch_sub(1); }
  };
  // Attached before the call runs, because admitted may answer at once.
  reply.Hold(std::make_shared<Held>(std::move(count)));
  admitted();
}

}  // namespace orrery::helper::callers
