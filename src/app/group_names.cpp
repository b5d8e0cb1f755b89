#include "app/group_names.h"

#include <algorithm>
#include <utility>

#include "json/writer.h"

namespace vellora::app {

namespace {

using Names = std::vector<std::string>;

// std::string orders by unsigned bytes, as SQLite's default collation does.
Names::iterator find(Names& names, const std::string& name) {
  auto it = std::lower_bound(names.begin(), names.end(), name);
  return it != names.end() && *it == name ? it : names.end();
}

bool insert(Names& names, const std::string& name) {
  auto it = std::lower_bound(names.begin(), names.end(), name);
  if (it != names.end() && *it == name) return false;
  names.insert(it, name);
  return true;
}

bool erase(Names& names, const std::string& name) {
  auto it = find(names, name);
  if (it == names.end()) return false;
  names.erase(it);
  return true;
}

}  // namespace

void GroupNames::publish(Names names) {
  json::Writer out;
  out.begin_array();
  for (const auto& n : names) out.value(n);
  out.end_array();
  auto next = std::make_shared<Snapshot>();
  next->names = std::move(names);
  next->json = out.take();
  std::shared_ptr<const Snapshot> previous;  // freed after the lock is released
  std::lock_guard lock(m_);
  previous = std::exchange(current_, std::move(next));
}

void GroupNames::fill(const DbMutex::Guard&, Names names_in_table_order) {
  publish(std::move(names_in_table_order));
}

// The changes run one at a time, under the database lock their guard stands for: no two of them
// edit the same snapshot.
template <class Edit>
void GroupNames::change(Edit edit) {
  auto now = get();
  if (!now) return;
  Names names = now->names;
  if (edit(names)) publish(std::move(names));
}

void GroupNames::add(const DbMutex::Guard&, const std::string& name) {
  change([&](Names& names) { return insert(names, name); });
}

void GroupNames::rename(const DbMutex::Guard&, const std::string& from, const std::string& to) {
  change([&](Names& names) {
    if (!erase(names, from)) return false;  // the UPDATE matched no row
    insert(names, to);
    return true;
  });
}

void GroupNames::remove(const DbMutex::Guard&, const std::string& name) {
  change([&](Names& names) { return erase(names, name); });
}

}  // namespace vellora::app
