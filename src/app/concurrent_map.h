#pragma once
// A hash map split into shards, each behind its own read-write lock, so that commands and tasks
// working on different keys rarely wait for one another.
//
// Rules for callers:
// - Callbacks run while their shard is locked: copy what you need and return; never wait, never
//   take the database lock, never call back into the same map (that would deadlock on the shard).
// - A walk (`for_each`, `for_each_mut`, `collect`) keeps the visited shard locked, read-locked or
//   write-locked for an in-place change of every entry. To insert or remove while walking, collect
//   the keys first (`collect_keys`, `collect`), end the walk, then change the map.
// - A walk sees each shard at one moment; entries of other shards may change meanwhile.
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellora::app {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ConcurrentMap {
 public:
  static constexpr std::size_t kDefaultShards = 16;

  // `shards` is rounded up to a power of two, at least 2.
  explicit ConcurrentMap(std::size_t shards = kDefaultShards)
      : bits_(shard_bits(shards)), shards_(std::make_unique<Shard[]>(std::size_t{1} << bits_)) {}

  // Moving is for building a map before it is shared; it is not safe while others use either map.
  ConcurrentMap(ConcurrentMap&&) noexcept = default;
  ConcurrentMap& operator=(ConcurrentMap&&) noexcept = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  std::size_t shard_count() const { return std::size_t{1} << bits_; }

  // Inserts unless the key is present; answers whether it inserted.
  bool insert(K key, V value) {
    auto& s = shard_for(key);
    std::unique_lock lk(s.mutex);
    return s.map.try_emplace(std::move(key), std::move(value)).second;
  }

  // Inserts or replaces.
  void insert_or_assign(K key, V value) {
    auto& s = shard_for(key);
    std::unique_lock lk(s.mutex);
    s.map.insert_or_assign(std::move(key), std::move(value));
  }

  // Takes the entry out of the map.
  std::optional<V> remove(const K& key) {
    auto& s = shard_for(key);
    std::unique_lock lk(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }

  bool contains(const K& key) const {
    const auto& s = shard_for(key);
    std::shared_lock lk(s.mutex);
    return s.map.find(key) != s.map.end();
  }

  // A copy of the entry.
  std::optional<V> get(const K& key) const requires std::copy_constructible<V> {
    const auto& s = shard_for(key);
    std::shared_lock lk(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Calls `f(const V&)` under the shard's read lock. Answers whether the key was found when `f`
  // returns nothing, else `f`'s result or nullopt.
  template <class F>
  auto read(const K& key, F&& f) const {
    const auto& s = shard_for(key);
    std::shared_lock lk(s.mutex);
    return call_found(s.map, key, std::forward<F>(f));
  }

  // Calls `f(V&)` under the shard's write lock; answers as `read`.
  template <class F>
  auto update(const K& key, F&& f) {
    auto& s = shard_for(key);
    std::unique_lock lk(s.mutex);
    return call_found(s.map, key, std::forward<F>(f));
  }

  // Visits every entry, `f(const K&, const V&)`, each shard read-locked while it is visited.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < shard_count(); ++i) {
      const auto& s = shards_[i];
      std::shared_lock lk(s.mutex);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  // Visits every entry for an in-place change, `f(const K&, V&)`, each shard write-locked.
  template <class F>
  void for_each_mut(F&& f) {
    for (std::size_t i = 0; i < shard_count(); ++i) {
      auto& s = shards_[i];
      std::unique_lock lk(s.mutex);
      for (auto& [k, v] : s.map) f(k, v);
    }
  }

  // Walks the map and keeps what `f(const K&, const V&)` answers (an std::optional<T>): the
  // first half of "collect during the walk, change the map after it".
  template <class F>
  auto collect(F&& f) const {
    using Opt = std::invoke_result_t<F&, const K&, const V&>;
    std::vector<typename Opt::value_type> out;
    for_each([&](const K& k, const V& v) {
      if (Opt o = f(k, v)) out.push_back(std::move(*o));
    });
    return out;
  }

  // The keys of the entries for which `pred(const K&, const V&)` holds.
  template <class P>
  std::vector<K> collect_keys(P&& pred) const {
    return collect([&](const K& k, const V& v) -> std::optional<K> {
      if (pred(k, v)) return k;
      return std::nullopt;
    });
  }

  // Removes the entries for which `pred` holds: the keys are collected first, then each entry is
  // removed if `pred` still holds for it under its shard's write lock. Answers the removed entries.
  template <class P>
  std::vector<std::pair<K, V>> remove_if(P&& pred) {
    std::vector<std::pair<K, V>> removed;
    for (auto& key : collect_keys(pred)) {
      auto& s = shard_for(key);
      std::unique_lock lk(s.mutex);
      auto it = s.map.find(key);
      if (it == s.map.end() || !pred(it->first, it->second)) continue;
      removed.emplace_back(std::move(key), std::move(it->second));
      s.map.erase(it);
    }
    return removed;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < shard_count(); ++i) {
      std::shared_lock lk(shards_[i].mutex);
      n += shards_[i].map.size();
    }
    return n;
  }

  bool empty() const { return size() == 0; }

  void clear() {
    for (std::size_t i = 0; i < shard_count(); ++i) {
      std::unique_lock lk(shards_[i].mutex);
      shards_[i].map.clear();
    }
  }

 private:
  // Each shard on its own cache line so that locking one does not slow down its neighbours.
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash, Eq> map;
  };

  static unsigned shard_bits(std::size_t shards) {
    if (shards < 2) shards = 2;
    return static_cast<unsigned>(std::countr_zero(std::bit_ceil(shards)));
  }

  std::size_t shard_index(const K& key) const {
    // Fibonacci hashing spreads even weak hashes (integers hash to themselves) over the shards;
    // the top bits pick the shard, the map inside uses the low bits.
    const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> (64 - bits_));
  }
  Shard& shard_for(const K& key) { return shards_[shard_index(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[shard_index(key)]; }

  template <class M, class F>
  static auto call_found(M& map, const K& key, F&& f) {
    auto it = map.find(key);
    using R = std::invoke_result_t<F&, decltype((it->second))>;
    if constexpr (std::is_void_v<R>) {
      if (it == map.end()) return false;
      f(it->second);
      return true;
    } else {
      if (it == map.end()) return std::optional<R>{};
      return std::optional<R>{f(it->second)};
    }
  }

  unsigned bits_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace vellora::app
