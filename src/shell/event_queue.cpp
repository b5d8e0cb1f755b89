/*
 * Keeps waiting events in a deque numbered by taken_ plus their position, so keyed_ maps a
 * name-and-key id to a number that stays valid while take() pops from the front. A push without a
 * key empties keyed_, so no later event replaces one queued before it.
 */
#include "shell/event_queue.h"

#include <algorithm>

namespace vellora::shell {

void EventQueue::push(std::string name, std::string payload, std::optional<std::string> key) {
  if (!key) {
    keyed_.clear();
    events_.push_back({{std::move(name), std::move(payload)}, {}});
    return;
  }
  std::string id = name;
  // The NUL keeps name "ab" with key "c" apart from name "a" with key "bc".
  id += '\0';
  id += *key;
  const auto [it, added] = keyed_.try_emplace(id, taken_ + events_.size());
  if (!added) {
    events_[it->second - taken_].event.payload = std::move(payload);
    return;
  }
  events_.push_back({{std::move(name), std::move(payload)}, std::move(id)});
}

std::vector<EventQueue::Event> EventQueue::take(std::size_t max) {
  const std::size_t n = std::min(max, events_.size());
  std::vector<Event> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& w = events_.front();
    // A taken event can no longer be replaced (unless a barrier already forgot it).
    if (!w.id.empty()) {
      if (auto it = keyed_.find(w.id); it != keyed_.end() && it->second == taken_) keyed_.erase(it);
    }
    out.push_back(std::move(w.event));
    events_.pop_front();
    ++taken_;
  }
  return out;
}

}  // namespace vellora::shell
