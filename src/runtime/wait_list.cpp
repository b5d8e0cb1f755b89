#include "runtime/wait_list.h"

#include <vector>

namespace vellora::runtime::detail {

asio::execution_context::id ParkedWaiters::id;

bool ParkedWaiters::add(Parked& p) {
  std::lock_guard lk(m_);
  if (shut_down_) return false;
  p.prev = nullptr;
  p.next = head_;
  if (head_) head_->prev = &p;
  head_ = &p;
  return true;
}

bool ParkedWaiters::remove(Parked& p) {
  std::lock_guard lk(m_);
  if (p.dropped.load(std::memory_order_relaxed)) return false;
  if (p.prev) {
    p.prev->next = p.next;
  } else {
    head_ = p.next;
  }
  if (p.next) p.next->prev = p.prev;
  p.prev = p.next = nullptr;
  return true;
}

void ParkedWaiters::shutdown() {
  std::vector<Parked::Completion> doomed;
  {
    std::lock_guard lk(m_);
    shut_down_ = true;
    for (Parked* p = head_; p;) {
      Parked* next = p->next;
      doomed.push_back(std::move(p->complete));
      // From here on the waiter's queue may free `p` at any moment.
      p->dropped.store(true, std::memory_order_release);
      p = next;
    }
    head_ = nullptr;
  }
  // Destroying a completion destroys the suspended coroutine, which may release the last
  // reference to a queue's owner and with it more parked waiters: so outside the lock.
  doomed.clear();
}

}  // namespace vellora::runtime::detail
