#include "app/passwords.h"

#include <fmt/format.h>

namespace vellora::app {

namespace {

std::string label(const std::string& name) {
  return fmt::format("Vellora password for \"{}\"", name);
}

}  // namespace

PasswordStore::Loaded PasswordStore::load(const std::string& connection_id, const std::string& name,
                                          std::string column) {
  if (!keyring_) return {std::move(column), false};
  if (!column.empty()) {
    const bool moved = keyring_->store(connection_id, label(name), column).ok();
    return {std::move(column), moved};
  }
  // A keyring that cannot be read leaves the connection without its password for this run; its
  // item stays for a later one.
  auto found = keyring_->find(connection_id);
  if (found.ok() && found.value()) return {std::move(*found.value()), false};
  return {};
}

bool PasswordStore::store(const std::string& connection_id, const std::string& name,
                          const std::string& password) {
  // An empty password never replaces an item: it may only mean that the item could not be read.
  if (!keyring_ || password.empty()) return false;
  return keyring_->store(connection_id, label(name), password).ok();
}

void PasswordStore::forget(const std::string& connection_id) {
  if (keyring_) (void)keyring_->erase(connection_id);
}

}  // namespace vellora::app
