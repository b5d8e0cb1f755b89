// The keyring over libsecret. Every call blocks until the service answers (an unlock prompt
// included), so it runs where blocking is fine: the start and the commands' worker threads.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/keyring.h"

namespace vellora::app {

namespace {

const SecretSchema* password_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.tammerloft.vellora.Password";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"connection_id", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

Error take_error(GError* error, const char* fallback) {
  Error e{error && error->message ? error->message : fallback};
  g_clear_error(&error);
  return e;
}

// Without an address or the session's socket GDBus would try to launch a bus of its own.
bool session_bus_configured() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Cancels `cancellable` once `limit` has passed, unless it is destroyed before.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, cancellable, limit] {
          std::unique_lock lk(m_);
          if (!cv_.wait_for(lk, limit, [this] { return ended_; }))
            g_cancellable_cancel(cancellable);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lk(m_);
      ended_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::thread thread_;
};

class SecretServiceKeyring final : public Keyring {
 public:
  Result<std::optional<std::string>> find(const std::string& connection_id) override {
    std::lock_guard lk(m_);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_nonpageable_sync(
        password_schema(), nullptr, &error, "connection_id", connection_id.c_str(), nullptr);
    if (error) return take_error(error, "the keyring failed");
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out(std::in_place, secret);
    secret_password_free(secret);  // wipes it
    return out;
  }

  Result<void> store(const std::string& connection_id, const std::string& label,
                     const std::string& secret) override {
    std::lock_guard lk(m_);
    GError* error = nullptr;
    if (!secret_password_store_sync(password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    secret.c_str(), nullptr, &error, "connection_id",
                                    connection_id.c_str(), nullptr))
      return take_error(error, "the keyring refused the password");
    return {};
  }

  Result<void> erase(const std::string& connection_id) override {
    std::lock_guard lk(m_);
    GError* error = nullptr;
    secret_password_clear_sync(password_schema(), nullptr, &error, "connection_id",
                               connection_id.c_str(), nullptr);
    if (error) return take_error(error, "the keyring failed");
    return {};
  }

 private:
  std::mutex m_;  // one call at a time
};

}  // namespace

std::shared_ptr<Keyring> connect_secret_service(std::chrono::milliseconds limit) {
  if (!session_bus_configured()) return nullptr;
  GCancellable* cancellable = g_cancellable_new();
  bool answered = false;
  {
    Deadline deadline(cancellable, limit);
    // A search that finds nothing reaches the service itself, started by the bus if need be.
    GError* error = nullptr;
    gchar* none = secret_password_lookup_sync(password_schema(), cancellable, &error,
                                              "connection_id", "", nullptr);
    answered = error == nullptr;
    secret_password_free(none);
    g_clear_error(&error);
  }
  g_object_unref(cancellable);
  if (!answered) return nullptr;
  return std::make_shared<SecretServiceKeyring>();
}

}  // namespace vellora::app
