#pragma once
// One evaluation's events for one window, as the page's `__VELLORA__._deliverAll(batch, payloads)`
// takes them: `batch` is the JSON text of [listener ids, event, count] entries, one per run of
// events of one name, and `payloads` the payloads' JSON texts in the same order, one per line (a
// compact JSON text holds no raw line feed). Each payload is written once, straight to its text;
// the page parses only the small `batch` and hands each listener its payload's text (64-bit
// integers exact) or the parse of it.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace vellora::shell {

class EventBatch {
 public:
  using Json = nlohmann::ordered_json;

  // `ids` are the page's listeners of `event`; `event` must outlive the batch's next add().
  void add(const std::set<long long>& ids, const std::string& event, const Json& payload);
  // Closes the text; nothing may be added after.
  void finish();

  bool empty() const { return count_ == 0; }
  const std::string& batch() const { return batch_; }
  const std::string& payloads() const { return payloads_; }

 private:
  void close_run();

  std::string batch_;
  std::string payloads_;
  std::size_t count_ = 0;  // events added
  std::size_t run_ = 0;    // events in the open run
  const std::string* run_event_ = nullptr;
};

}  // namespace vellora::shell
