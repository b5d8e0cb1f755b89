#pragma once
// Where connection passwords are kept. With a keyring a password is the keyring's item for its
// connection id and the column `password` of its row holds the empty text; without a keyring, or
// for a password the keyring refused, the column holds it as before. A password found in the
// column is moved into the keyring at start when there is one. Above this layer a connection's
// password is one text in its entry, wherever it is kept.
#include <memory>
#include <string>

#include "app/keyring.h"

namespace vellora::app {

class PasswordStore {
 public:
  // nullptr: every password stays in its column.
  explicit PasswordStore(std::shared_ptr<Keyring> keyring = nullptr)
      : keyring_(std::move(keyring)) {}

  bool has_keyring() const { return keyring_ != nullptr; }

  struct Loaded {
    std::string password;
    bool moved_to_keyring = false;  // the column should now hold the empty text
  };
  // The password of a row read at start, given the row's column text.
  Loaded load(const std::string& connection_id, const std::string& name, std::string column);

  // Puts a connection's password into the keyring; false when its column must hold it.
  bool store(const std::string& connection_id, const std::string& name,
             const std::string& password);

  // Deletes the connection's keyring item (the column goes with its row).
  void forget(const std::string& connection_id);

 private:
  std::shared_ptr<Keyring> keyring_;
};

}  // namespace vellora::app
