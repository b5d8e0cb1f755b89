#pragma once
// Browse continuation points are a resource of the server's session: it keeps at most
// MaxBrowseContinuationPoints of them (0: no limit announced) and answers a Browse beyond that with
// BadNoContinuationPoints and no references. A browse that may leave one open enters its session's
// gate first and stays inside until its last BrowseNext, so no more are in flight than the server
// allows; the others wait their turn. A browse refused all the same (a server that announces no
// limit, or counts points that are not ours) enters again alone, once every other one has left.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/wait_list.h"

namespace vellora::opcua {

class BrowseGate : public std::enable_shared_from_this<BrowseGate> {
 public:
  explicit BrowseGate(std::uint32_t limit) : limit_(limit) {}

  // A place inside; leaving it (destruction or release) lets the next one in.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : gate_(std::move(o.gate_)), alone_(o.alone_) {}
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class BrowseGate;
    Slot(std::shared_ptr<BrowseGate> gate, bool alone) : gate_(std::move(gate)), alone_(alone) {}
    std::shared_ptr<BrowseGate> gate_;
    bool alone_ = false;
  };

  // One of at most `limit` browses inside at once. New ones wait while a browse waits to be alone.
  asio::awaitable<Slot> enter();
  // Inside with no other browse: waits until every other one has left, holding new ones back.
  asio::awaitable<Slot> enter_alone();

  // The server's limit may become known after the gate was made (its first reading failed).
  void set_limit(std::uint32_t limit);
  std::size_t inside() {
    return list_.locked([this] { return inside_ + (alone_ ? 1 : 0); });
  }

 private:
  void leave(bool alone);

  runtime::detail::WaitList list_;
  // Under list_'s lock.
  std::uint32_t limit_;
  std::size_t inside_ = 0;
  bool alone_ = false;
  std::size_t waiting_alone_ = 0;
};

}  // namespace vellora::opcua
