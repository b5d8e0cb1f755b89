#pragma once
// The desktop keyring as the password storage sees it: at most one secret per connection id. The
// Secret Service of the user's session is the real one; tests use their own.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "runtime/result.h"

namespace vellora::app {

class Keyring {
 public:
  virtual ~Keyring() = default;
  // The connection's secret; nullopt when it has none.
  virtual Result<std::optional<std::string>> find(const std::string& connection_id) = 0;
  // Stores or replaces the connection's secret under a label that people see in their keyring.
  virtual Result<void> store(const std::string& connection_id, const std::string& label,
                             const std::string& secret) = 0;
  // Deletes the connection's secret; a connection without one is no failure.
  virtual Result<void> erase(const std::string& connection_id) = 0;
};

// How long the start waits for the Secret Service to answer before it does without one.
inline constexpr std::chrono::milliseconds kKeyringStartLimit{3000};

// The Secret Service of the user's D-Bus session (items of the schema
// "com.tammerloft.vellora.Password" with the attribute "connection_id"), or nullptr when there is
// no session bus or no service answers within `limit`. Never starts a bus of its own.
std::shared_ptr<Keyring> connect_secret_service(std::chrono::milliseconds limit);

}  // namespace vellora::app
