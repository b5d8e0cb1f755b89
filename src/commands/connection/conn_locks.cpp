#include "commands/connection/conn_locks.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace vellora::commands {

namespace {

std::mutex m;
std::unordered_map<std::string, std::weak_ptr<ConnectionLocks>> registry;
// Slots of ids nobody holds any more are dropped once the registry has doubled since the last
// sweep, so removed connections leave nothing behind and a walk over every entry stays linear.
std::size_t sweep_at = 64;

}  // namespace

std::shared_ptr<ConnectionLocks> connection_locks(const std::string& conn_id) {
  std::lock_guard lk(m);
  auto& slot = registry[conn_id];
  if (auto locks = slot.lock()) return locks;
  auto locks = std::make_shared<ConnectionLocks>();
  slot = locks;
  if (registry.size() >= sweep_at) {
    std::erase_if(registry, [](const auto& kv) { return kv.second.expired(); });
    sweep_at = std::max<std::size_t>(64, registry.size() * 2);
  }
  return locks;
}

asio::awaitable<ConnectionHold> hold_entry(const std::string& conn_id) {
  ConnectionHold hold{connection_locks(conn_id), {}};
  hold.lock = co_await hold.locks->reserved.lock();
  co_return hold;
}

asio::awaitable<ConnectionHold> hold_commands(const std::string& conn_id) {
  ConnectionHold hold{connection_locks(conn_id), {}};
  hold.lock = co_await hold.locks->command.lock();
  co_return hold;
}

asio::awaitable<std::vector<ConnectionHold>> hold_commands(std::vector<std::string> conn_ids) {
  std::sort(conn_ids.begin(), conn_ids.end());
  conn_ids.erase(std::unique(conn_ids.begin(), conn_ids.end()), conn_ids.end());
  std::vector<ConnectionHold> holds;
  holds.reserve(conn_ids.size());
  for (const auto& id : conn_ids) holds.push_back(co_await hold_commands(id));
  co_return holds;
}

}  // namespace vellora::commands
