/*
 * Loads, bounds, reads and writes the connection settings. load_connection_settings reads each
 * value from the settings table and falls back to the default on a missing row, a database failure
 * or text that is no u32. It then clamps every value with bounded. read_connection_settings reads
 * the same six fields from a request's JSON through read_record and does not clamp them, and
 * to_json writes them back in that field order.
 */
#include "app/settings.h"

#include <algorithm>
#include <array>
#include <variant>

namespace vellora::app {

namespace {

std::uint32_t clamp(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  return std::min(std::max(v, lo), hi);
}

}  // namespace

ConnectionSettings bounded(ConnectionSettings s) {
  // Example: a connect timeout of 2 becomes 5 and 900 becomes 300. Retries have only an upper
  // bound, since 0 is already the least u32.
  s.connect_timeout_secs = clamp(s.connect_timeout_secs, 5, 300);
  s.request_timeout_secs = clamp(s.request_timeout_secs, 5, 600);
  s.session_timeout_secs = clamp(s.session_timeout_secs, 10, 3600);
  s.connect_retries = std::min<std::uint32_t>(s.connect_retries, 10);
  s.poll_interval_ms = clamp(s.poll_interval_ms, 100, 300000);
  return s;
}

std::string monitor_mode_text(MonitorMode m) {
  return m == MonitorMode::polling ? "polling" : "subscription";
}

Result<std::optional<std::string>> get_setting(DbMutex& db, std::string_view key) {
  // Each VL_TRY returns early with its error; a key with no row gives an empty optional, not an
  // error.
  auto conn = VL_TRY(db.lock());
  auto st = VL_TRY(conn->prepare("SELECT value FROM settings WHERE key = ?1"));
  VL_TRYV(st.bind(1, key));
  if (!VL_TRY(st.step())) return std::optional<std::string>{};
  return std::optional<std::string>{VL_TRY(st.text(0))};
}

std::optional<std::uint32_t> parse_setting_u32(std::string_view text) {
  // Accepts one optional leading plus followed by decimal digits only: no minus, no spaces, no
  // empty text.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value never grows past one step beyond the u32
    // range: "4294967296" fails at its last digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> read_setting_u32(DbMutex& db, std::string_view key) {
  auto stored = get_setting(db, key);
  if (!stored.ok() || !stored.value()) return std::nullopt;
  return parse_setting_u32(*stored.value());
}

ConnectionSettings load_connection_settings(DbMutex& db) {
  const ConnectionSettings defaults;
  ConnectionSettings s;
  s.connect_timeout_secs =
      read_setting_u32(db, "connect_timeout_secs").value_or(defaults.connect_timeout_secs);
  s.request_timeout_secs =
      read_setting_u32(db, "request_timeout_secs").value_or(defaults.request_timeout_secs);
  s.session_timeout_secs =
      read_setting_u32(db, "session_timeout_secs").value_or(defaults.session_timeout_secs);
  s.connect_retries = read_setting_u32(db, "connect_retries").value_or(defaults.connect_retries);
  auto mode = get_setting(db, "monitor_mode");
  // Only the exact text polling selects polling; any other text, a missing row or a read failure
  // gives subscription.
  s.monitor_mode = mode.ok() && mode.value() == std::optional<std::string>("polling")
                       ? MonitorMode::polling
                       : MonitorMode::subscription;
  s.poll_interval_ms = read_setting_u32(db, "poll_interval_ms").value_or(defaults.poll_interval_ms);
  // Example: a stored poll_interval_ms of 50 loads as 100.
  return bounded(s);
}

namespace {

constexpr std::array<std::string_view, 2> kModeNames = {"subscription", "polling"};

std::optional<std::string> mode_from_name(const std::string& name, MonitorMode& out) {
  if (name == kModeNames[0]) {
    out = MonitorMode::subscription;
  } else if (name == kModeNames[1]) {
    out = MonitorMode::polling;
  } else {
    return reader_text::unknown_variant(name, kModeNames);
  }
  return std::nullopt;
}

// A unit variant is its name as a string; the externally tagged form {"polling": null} is the
// other spelling the reader has always taken.
std::optional<std::string> read_monitor_mode(const Json& v, MonitorMode& out) {
  if (v.is_string()) return mode_from_name(v.get_ref<const std::string&>(), out);
  if (!v.is_object()) return reader_text::invalid_type(v, "string or map");
  if (v.size() != 1) return reader_text::invalid_value(v, "map with a single key");
  // The single key must name a mode and its value must be null: {"polling": null} is read,
  // {"polling": 1} is refused.
  if (auto err = mode_from_name(v.begin().key(), out)) return err;
  if (!v.begin().value().is_null()) return reader_text::invalid_type(v.begin().value(), "unit");
  return std::nullopt;
}

}  // namespace

Result<ConnectionSettings> read_connection_settings(const JsonDoc& doc, const std::string& pointer,
                                                    const Json& value) {
  static constexpr std::array<std::string_view, 6> kFields = {
      "connect_timeout_secs", "request_timeout_secs", "session_timeout_secs",
      "connect_retries",      "monitor_mode",         "poll_interval_ms"};
  ConnectionSettings s;
  // Indexed like kFields; the null slot marks monitor_mode, the one field that is not a number.
  std::uint32_t* numbers[6] = {&s.connect_timeout_secs,
                               &s.request_timeout_secs,
                               &s.session_timeout_secs,
                               &s.connect_retries,
                               nullptr,
                               &s.poll_interval_ms};
  // The lambda gets a field's index in kFields and its JSON value, and returns an error text or
  // nothing.
  auto err = read_record(doc, pointer, value, "ConnectionSettings", kFields,
                         [&](std::size_t i, const Json& v) -> std::optional<std::string> {
                           if (!numbers[i]) return read_monitor_mode(v, s.monitor_mode);
                           auto n = read_u32(v);
                           if (auto* e = std::get_if<ReadError>(&n)) return e->text;
                           *numbers[i] = std::get<std::uint32_t>(n);
                           return std::nullopt;
                         });
  // The result is not passed through bounded, so numbers outside the ranges come back as given.
  if (err) return Error{*err};
  return s;
}

Json to_json(MonitorMode m) { return monitor_mode_text(m); }

Json to_json(const ConnectionSettings& s) {
  Json j = Json::object();
  j["connect_timeout_secs"] = s.connect_timeout_secs;
  j["request_timeout_secs"] = s.request_timeout_secs;
  j["session_timeout_secs"] = s.session_timeout_secs;
  j["connect_retries"] = s.connect_retries;
  j["monitor_mode"] = to_json(s.monitor_mode);
  j["poll_interval_ms"] = s.poll_interval_ms;
  return j;
}

}  // namespace vellora::app
