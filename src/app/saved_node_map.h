#pragma once
// The saved nodes by id, with an index from (connection, node id) to their ids, so that finding a
// connection's saved node by its node id costs the same however many nodes are saved.
//
// The map's rules are those of ConcurrentMap. The index has one mutex of its own, which is never
// held together with a shard lock: the two are changed one after the other, so a reader may for a
// moment find an index entry whose node is gone (find_by_node then answers nothing) or a node
// whose index entry is not there yet.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/concurrent_map.h"
#include "app/records.h"

namespace vellora::app {

class SavedNodeMap {
 public:
  using Map = ConcurrentMap<std::string, SavedNode>;

  bool insert(std::string id, SavedNode node) {
    std::string key = index_key(node);
    std::string id_copy = id;
    if (!nodes_.insert(std::move(id), std::move(node))) return false;
    index_add(key, std::move(id_copy));
    return true;
  }

  std::optional<SavedNode> remove(const std::string& id) {
    auto out = nodes_.remove(id);
    if (out) index_drop(index_key(*out), id);
    return out;
  }

  template <class P>
  std::vector<std::pair<std::string, SavedNode>> remove_if(P&& pred) {
    auto removed = nodes_.remove_if(std::forward<P>(pred));
    for (const auto& [id, n] : removed) index_drop(index_key(n), id);
    return removed;
  }

  // As ConcurrentMap::update; a change of the node's connection or node id moves its index entry.
  template <class F>
  auto update(const std::string& id, F&& f) {
    std::optional<std::pair<std::string, std::string>> moved;  // old and new key
    struct KeyWatch {
      const SavedNode& n;
      std::string before;
      std::optional<std::pair<std::string, std::string>>& moved;
      ~KeyWatch() {
        if (auto after = index_key(n); after != before) moved.emplace(std::move(before), after);
      }
    };
    auto result = nodes_.update(id, [&](SavedNode& n) -> decltype(auto) {
      KeyWatch watch{n, index_key(n), moved};
      return f(n);
    });
    if (moved) {
      index_drop(moved->first, id);
      index_add(moved->second, id);
    }
    return result;
  }

  // The saved node of `connection_id` with `node_id`, if there is one.
  std::optional<SavedNode> find_by_node(const std::string& connection_id,
                                        const std::string& node_id) const {
    std::string id;
    {
      std::lock_guard lk(index_mutex_);
      auto it = index_.find(index_key(connection_id, node_id));
      if (it == index_.end() || it->second.empty()) return std::nullopt;
      id = it->second.front();
    }
    return nodes_.get(id);
  }

  bool contains(const std::string& id) const { return nodes_.contains(id); }
  std::optional<SavedNode> get(const std::string& id) const { return nodes_.get(id); }
  template <class F>
  auto read(const std::string& id, F&& f) const {
    return nodes_.read(id, std::forward<F>(f));
  }
  template <class F>
  void for_each(F&& f) const {
    nodes_.for_each(std::forward<F>(f));
  }
  template <class F>
  auto collect(F&& f) const {
    return nodes_.collect(std::forward<F>(f));
  }
  template <class P>
  std::vector<std::string> collect_keys(P&& pred) const {
    return nodes_.collect_keys(std::forward<P>(pred));
  }
  std::size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }

 private:
  static std::string index_key(const std::string& connection_id, const std::string& node_id) {
    std::string key;
    key.reserve(connection_id.size() + 1 + node_id.size());
    key.append(connection_id).push_back('\0');  // ids hold no NUL, so the pair stays apart
    key.append(node_id);
    return key;
  }
  static std::string index_key(const SavedNode& n) { return index_key(n.connection_id, n.node_id); }

  // Two saves of one node may both be in the map for a moment (the database keeps one of them),
  // so a key may name more than one id.
  void index_add(const std::string& key, std::string id) {
    std::lock_guard lk(index_mutex_);
    index_[key].push_back(std::move(id));
  }
  void index_drop(const std::string& key, const std::string& id) {
    std::lock_guard lk(index_mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    std::erase(it->second, id);
    if (it->second.empty()) index_.erase(it);
  }

  Map nodes_;
  mutable std::mutex index_mutex_;
  std::unordered_map<std::string, std::vector<std::string>> index_;
};

}  // namespace vellora::app
