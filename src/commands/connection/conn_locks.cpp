#include "commands/connection/conn_locks.h"

#include <mutex>
#include <unordered_map>

namespace vellora::commands {

namespace {

std::mutex m;
std::unordered_map<std::string, std::weak_ptr<ConnectionLocks>> registry;

}  // namespace

std::shared_ptr<ConnectionLocks> find_connection_locks(const std::string& conn_id) {
  std::lock_guard lk(m);
  auto it = registry.find(conn_id);
  return it == registry.end() ? nullptr : it->second.lock();
}

std::shared_ptr<ConnectionLocks> connection_locks(const std::string& conn_id) {
  std::lock_guard lk(m);
  auto& slot = registry[conn_id];
  if (auto locks = slot.lock()) return locks;
  // Drop the slots nobody uses any more, so removed connections leave nothing behind.
  std::erase_if(registry,
                [&](const auto& kv) { return kv.first != conn_id && kv.second.expired(); });
  auto locks = std::make_shared<ConnectionLocks>();
  registry[conn_id] = locks;
  return locks;
}

}  // namespace vellora::commands
