/*
 * Turns status codes into text. status_name binary-searches the generated name table using the
 * code with its 16 flag bits cleared. status_text adds a suffix for each flag bit set, and
 * UaError::text joins that text with the error's own message.
 */
#include "opcua/status.h"

#include <algorithm>

#include "opcua/error.h"

namespace vellora::opcua {
namespace detail {
struct StatusName {
  uint32_t code;
  std::string_view name;
};
extern const StatusName kStatusNames[];
extern const unsigned kStatusNameCount;
}  // namespace detail

std::string_view status_name(StatusCode code) {
  // Only the top 16 bits select the table entry, and lower_bound needs the table sorted by code.
  uint32_t key = code.value & 0xFFFF0000u;
  const auto* begin = detail::kStatusNames;
  const auto* end = begin + detail::kStatusNameCount;
  const auto* it = std::lower_bound(
      begin, end, key, [](const detail::StatusName& s, uint32_t k) { return s.code < k; });
  if (it == end || it->code != key) return {};
  return it->name;
}

std::string status_text(StatusCode code) {
  uint32_t c = code.value;
  if (c == 0) return "Good";
  std::string_view name = status_name(code);
  std::string text(name.empty() ? std::string_view("Invalid") : name);
  auto add = [&](std::string_view suffix) {
    text += ", ";
    text += suffix;
  };
  if (c & (1u << 15)) add("StructureChanged");
  if (c & (1u << 14)) add("SemanticsChanged");
  static constexpr std::string_view kLimits[] = {"", "Low", "High", "Constant"};
  // Bits 8 and 9 hold the limit: 0x200 gives (0x200 >> 8) & 3 = 2, which adds "High", while 0 adds
  // nothing.
  if (uint32_t limit = (c >> 8) & 3) add(kLimits[limit]);
  if (c & (1u << 7)) add("Overflow");
  if (c & (1u << 4)) add("MultiValue");
  if (c & (1u << 3)) add("ExtraData");
  if (c & (1u << 2)) add("Partial");
  static constexpr std::string_view kHistorian[] = {"", "Calculated", "Interpolated", "Undefined"};
  // The two lowest bits pick the historian suffix the same way: 1 adds "Calculated" and 0 adds
  // nothing.
  if (uint32_t historian = c & 3) add(kHistorian[historian]);
  return text;
}

std::string UaError::text() const {
  std::string t = status_text(status);
  if (!message.empty()) {
    t += ": ";
    t += message;
  }
  return t;
}

}  // namespace vellora::opcua
