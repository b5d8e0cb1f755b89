#include "opcua/browse_gate.h"

namespace vellora::opcua {

BrowseGate::Slot& BrowseGate::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
    alone_ = o.alone_;
  }
  return *this;
}

void BrowseGate::Slot::release() {
  if (auto gate = std::move(gate_)) gate->leave(alone_);
}

// A woken waiter only learns that something changed: it looks again under the lock and waits on
// when it still cannot enter.
asio::awaitable<BrowseGate::Slot> BrowseGate::enter() {
  for (bool in = false;;) {
    co_await list_.wait([&] {
      in = !alone_ && waiting_alone_ == 0 && (limit_ == 0 || inside_ < limit_);
      if (in) ++inside_;
      return in;
    });
    if (in) co_return Slot(shared_from_this(), false);
  }
}

asio::awaitable<BrowseGate::Slot> BrowseGate::enter_alone() {
  list_.locked([this] { ++waiting_alone_; });
  // Also when the waiting task is aborted: the browses held back go on.
  struct Waiting {
    BrowseGate& g;
    ~Waiting() {
      g.list_.locked([this] {
        --g.waiting_alone_;
        g.list_.wake_all_locked();
      });
    }
  } waiting{*this};
  for (bool in = false;;) {
    co_await list_.wait([&] {
      in = !alone_ && inside_ == 0;
      if (in) alone_ = true;
      return in;
    });
    if (in) co_return Slot(shared_from_this(), true);
  }
}

void BrowseGate::set_limit(std::uint32_t limit) {
  list_.locked([&] {
    if (limit == limit_) return;
    limit_ = limit;
    list_.wake_all_locked();
  });
}

void BrowseGate::leave(bool alone) {
  list_.locked([&] {
    if (alone)
      alone_ = false;
    else
      --inside_;
    list_.wake_all_locked();
  });
}

}  // namespace vellora::opcua
