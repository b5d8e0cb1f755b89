#pragma once
// One evaluation's events for one window, as the page's `__VELLORA__._deliverAll(batch, payloads)`
// takes them: `batch` is the JSON text of [listener ids, event, count] entries, one per run of
// events of one name, and `payloads` holds per run the JSON text of the array of its payloads,
// runs apart by an empty line. Inside a run each payload but the last is followed by ",\n"; a
// compact JSON text holds no raw line feed, so a line feed only ever separates. The payloads'
// texts are copied as they came; the page parses a run at once for a listener of whole runs, or
// cuts it at the line feeds and hands each listener its payload's text (64-bit integers exact) or
// the parse of it.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace vellora::shell {

class EventBatch {
 public:
  // `ids` are the page's listeners of `event`; `event` must outlive the batch's next add().
  // `payload` is a compact JSON text.
  void add(const std::set<long long>& ids, const std::string& event, std::string_view payload);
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
