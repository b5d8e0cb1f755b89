#pragma once
// The names of the table `groups`, held beside it so that listing them reads no database.
//
// The copy is filled by the first listing that reads the table and from then on changed only by the
// group commands, each while it still holds the database lock, right after its statements took
// effect: copy and table change in the same order however many workers run group commands at once,
// and a change the database refuses never reaches the copy. Readers take the current snapshot
// without any lock of the database.
//
// The snapshot pointer has a mutex of its own, held only to copy or swap it: two listings that
// fill the copy at once, or a change beside a reader, then order their accesses on every processor
// (std::atomic<std::shared_ptr> of libstdc++ 12 releases its lock bit with relaxed order).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/database.h"

namespace vellora::app {

class GroupNames {
 public:
  struct Snapshot {
    std::vector<std::string> names;  // in the table's order: by their bytes
    std::vector<std::uint8_t> json;  // the same names as a JSON array, as listing answers them
  };

  // Null until the table has been read once.
  std::shared_ptr<const Snapshot> get() const {
    std::lock_guard lock(m_);
    return current_;
  }

  // Each change takes the guard of the database lock it was made under. Before the first `fill`
  // there is no copy to change: the table alone holds the change and the first listing reads it.
  void fill(const DbMutex::Guard& held, std::vector<std::string> names_in_table_order);
  void add(const DbMutex::Guard& held, const std::string& name);
  // As "UPDATE groups SET name = to WHERE name = from": nothing when `from` is not a group.
  void rename(const DbMutex::Guard& held, const std::string& from, const std::string& to);
  void remove(const DbMutex::Guard& held, const std::string& name);

 private:
  void publish(std::vector<std::string> names);
  template <class Edit>
  void change(Edit edit);  // edits a copy of the names; publishes it when `edit` changed it

  mutable std::mutex m_;
  std::shared_ptr<const Snapshot> current_;
};

}  // namespace vellora::app
