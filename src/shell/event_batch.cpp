/*
 * Builds the two texts `_deliverAll` reads. Consecutive events of one name form a run: one [ids,
 * event, count] entry in the batch and one payload array. Events a, a, b give batch
 * [[ids,"a",2],[ids,"b",1]] and payloads "[p1,\np2]\n\n[p3]".
 */
#include "shell/event_batch.h"

#include "json/writer.h"

namespace vellora::shell {

void EventBatch::add(const std::set<long long>& ids, const std::string& event,
                     std::string_view payload) {
  // Compares through the stored pointer, so the caller's event string must live until the next add
  // or finish.
  if (run_event_ && *run_event_ == event) {
    ++run_;
    payloads_ += ",\n";
  } else {
    close_run();
    batch_ += batch_.empty() ? "[[[" : ",[[";
    bool first = true;
    for (long long id : ids) {
      if (!first) batch_ += ',';
      first = false;
      batch_ += std::to_string(id);
    }
    batch_ += "],";
    json::append_text(batch_, json::Json(event));
    if (count_ > 0) payloads_ += "\n\n";
    payloads_ += '[';
    run_event_ = &event;
    run_ = 1;
  }
  ++count_;
  payloads_ += payload;
}

void EventBatch::finish() {
  close_run();
  batch_ += batch_.empty() ? "[]" : "]";
}

void EventBatch::close_run() {
  if (!run_event_) return;
  batch_ += ',' + std::to_string(run_) + ']';
  payloads_ += ']';
  run_event_ = nullptr;
  run_ = 0;
}

}  // namespace vellora::shell
