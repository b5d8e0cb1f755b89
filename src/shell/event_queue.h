#pragma once
// Events on their way to the page. An event that carries a key (the live value of one node) takes
// the place of the waiting event with the same name and key: the page shows only the newest value
// of a node, so a page that falls behind gets fewer, newer values instead of a growing backlog, and
// what waits stays bounded by the number of keys. Events without a key are never merged, and no
// value is merged across one: everything leaves in the order it came, less the replaced values.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vellora::shell {

class EventQueue {
 public:
  struct Event {
    std::string name;
    std::string payload;  // JSON text
  };

  void push(std::string name, std::string payload, std::optional<std::string> key = std::nullopt);
  // The oldest waiting events, at most `max`, in order.
  std::vector<Event> take(std::size_t max);
  bool empty() const { return events_.empty(); }
  std::size_t size() const { return events_.size(); }

 private:
  struct Waiting {
    Event event;
    std::string id;  // name and key; empty without a key
  };
  std::deque<Waiting> events_;
  std::size_t taken_ = 0;  // events taken so far: an event's number less this is its place
  // Name and key of each waiting keyed event -> its number.
  std::unordered_map<std::string, std::size_t> keyed_;
};

}  // namespace vellora::shell
