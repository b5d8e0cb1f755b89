/*
 * An in-memory keyring for tests, holding secrets and labels in maps keyed by id. One mutex guards
 * every call. Setting fail_find or fail_store makes the matching call return an error without
 * touching the maps. erase always succeeds, even for an unknown id.
 */
#pragma once
// A keyring in memory whose calls can be made to fail.
#include <map>
#include <mutex>
#include <string>

#include "app/keyring.h"

namespace vellora::test {

class FakeKeyring : public app::Keyring {
 public:
  Result<std::optional<std::string>> find(const std::string& id) override {
    std::lock_guard lk(m);
    if (fail_find) return Error{"locked"};
    auto it = items.find(id);
    // An unknown id is not an error: it answers an empty optional.
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Result<void> store(const std::string& id, const std::string& label,
                     const std::string& secret) override {
    std::lock_guard lk(m);
    // A refused store leaves both the secret and the label unchanged.
    if (fail_store) return Error{"refused"};
    items[id] = secret;
    labels[id] = label;
    return {};
  }
  Result<void> erase(const std::string& id) override {
    std::lock_guard lk(m);
    items.erase(id);
    return {};
  }

  std::mutex m;
  std::map<std::string, std::string> items, labels;
  bool fail_find = false, fail_store = false;
};

}  // namespace vellora::test
