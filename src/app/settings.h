#pragma once
// The six global connection settings: defaults, bounds, the stored form in the table `settings`
// and the JSON form exchanged with the page.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/args.h"
#include "app/database.h"
#include "runtime/result.h"

namespace vellora::app {

using Json = nlohmann::ordered_json;

enum class MonitorMode { subscription, polling };

struct ConnectionSettings {
  std::uint32_t connect_timeout_secs = 20;
  std::uint32_t request_timeout_secs = 60;
  std::uint32_t session_timeout_secs = 60;
  std::uint32_t connect_retries = 3;
  MonitorMode monitor_mode = MonitorMode::subscription;
  std::uint32_t poll_interval_ms = 1000;

  bool operator==(const ConnectionSettings&) const = default;
};

// The record with every number moved into its bounds.
ConnectionSettings bounded(ConnectionSettings s);

// "subscription" or "polling".
std::string monitor_mode_text(MonitorMode m);

// The stored value of `key`, nullopt when there is no row.
Result<std::optional<std::string>> get_setting(DbMutex& db, std::string_view key);
// The stored number under `key`; nullopt for a missing row, an unreadable text or any failure.
std::optional<std::uint32_t> read_setting_u32(DbMutex& db, std::string_view key);
// An optional "+" and one or more decimal digits, at most 4294967295; nothing else.
std::optional<std::uint32_t> parse_setting_u32(std::string_view text);
// Reads the six settings; never fails (a setting that cannot be read takes its default).
ConnectionSettings load_connection_settings(DbMutex& db);

Json to_json(const ConnectionSettings& s);
Json to_json(MonitorMode m);

// Reads the `settings` argument: an object with all six members (others ignored) or an array of
// the six values in declared order. No bounds are applied. Failures are the JSON reader's texts.
// `pointer` locates `value` inside `doc` (for its duplicate members), e.g. "/settings".
Result<ConnectionSettings> read_connection_settings(const JsonDoc& doc, const std::string& pointer,
                                                    const Json& value);

}  // namespace vellora::app
