/*
 * Implements the argument reader: the error texts, a parsed document that remembers duplicate
 * members, and the single-value readers. `JsonDoc::parse` wraps the parser's result, keeping
 * either the value and its duplicates keyed by object pointer, or the error and what was read
 * before it. `member` narrows a document to one member and re-keys the duplicates below it, so
 * that pointers stay relative to the new root. Each reader answers a `Read` variant, holding
 * either the value or a `ReadError` built from the `reader_text` functions.
 */
#include "app/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "json/reader.h"

namespace vellora::app {

namespace {

// Quotes a text the way the reader's messages show strings: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up above 0x20, so they are copied unchanged
  // and UTF-8 text passes through.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Shortest text that reads back as the same double, always with a decimal point or exponent.
std::string float_text(double d) {
  // NaN and the infinities are handled first, so their texts are fixed here and never reach the
  // ".0" step.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // fmt's "{}" gives the shortest text that reads back as the same double: 5.0 prints as "5" and
  // becomes "5.0", while 1e20 prints as "1e+20" and is left as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

namespace reader_text {

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // Both integer kinds read as "integer"; the parser stores non-negative numbers as
    // number_unsigned, so `5` arrives through this case and `-5` through the next.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return fmt::format("string {}", debug_quoted(v.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  std::string expected;
  if (variants.empty()) {
    expected = "no variants";
  } else if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    // With three or more variants, {"a","b","c"} gives "one of `a`, `b`, `c`".
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i)
      expected += fmt::format("{}`{}`", i ? ", " : "", variants[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}", text, expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

}  // namespace reader_text

JsonDoc JsonDoc::from(Json value) {
  JsonDoc d;
  d.root_ = std::move(value);
  return d;
}

JsonDoc JsonDoc::parse(std::string_view text) {
  auto parsed = json::parse(text);
  JsonDoc d;
  // On failure no duplicates are kept; the partial value is stored so that `member_read` can still
  // find a request's id.
  if (parsed.error) {
    d.parse_error_ = std::move(parsed.error);
    d.partial_ = std::move(parsed.value);
    return d;
  }
  d.root_ = std::move(parsed.value);
  std::size_t order = 0;
  // `try_emplace` keeps only the first duplicate reported for each object, but `order++` runs on
  // every call, so `order` keeps the parser's sequence across all duplicates.
  for (auto& dup : parsed.duplicates)
    d.duplicates_.try_emplace(std::move(dup.pointer),
                              Duplicate{std::move(dup.key), dup.after_distinct, order++});
  return d;
}

const Json* JsonDoc::member_read(std::string_view key) const {
  // An invalid document has its default empty-object `root_`, so its members are looked up in
  // `partial_` instead.
  const Json& from = valid() ? root_ : partial_;
  if (!from.is_object()) return nullptr;
  auto it = from.find(key);
  return it == from.end() ? nullptr : &*it;
}

JsonDoc JsonDoc::member(const std::string& key) const& {
  JsonDoc d;
  if (root_.is_object()) {
    auto it = root_.find(key);
    // A missing member or a non-object root leaves the default empty object; the new document has
    // no parse error, so it counts as valid.
    if (it != root_.end()) d.root_ = *it;
  }
  d.take_duplicates_below(key, duplicates_);
  return d;
}

JsonDoc JsonDoc::member(const std::string& key) && {
  JsonDoc d;
  if (root_.is_object()) {
    auto it = root_.find(key);
    // Moving leaves the member in this document in a moved-from state, which is acceptable only
    // because this overload runs on a document that is about to be discarded.
    if (it != root_.end()) d.root_ = std::move(*it);
  }
  d.take_duplicates_below(key, duplicates_);
  return d;
}

void JsonDoc::take_duplicates_below(const std::string& key,
                                    const std::map<std::string, Duplicate>& from) {
  // For key "settings", "/settings" becomes "" and "/settings/x" becomes "/x". The "/" check after
  // the prefix keeps "/settingsX" from matching.
  const std::string prefix = "/" + key;
  for (const auto& [ptr, dup] : from) {
    if (ptr == prefix || ptr.starts_with(prefix + "/"))
      duplicates_.emplace(ptr.substr(prefix.size()), dup);
  }
}

const JsonDoc::Duplicate* JsonDoc::duplicate_at(const std::string& pointer) const {
  auto it = duplicates_.find(pointer);
  return it == duplicates_.end() ? nullptr : &it->second;
}

std::optional<JsonDoc::Located> JsonDoc::first_duplicate() const {
  std::optional<Located> first;
  // The map is ordered by pointer text, not by `order`, so the earliest duplicate needs a full
  // scan.
  for (const auto& [pointer, dup] : duplicates_)
    if (!first || dup.order < first->duplicate->order) first = Located{&pointer, &dup};
  return first;
}

void JsonDoc::keep_members(std::span<const std::string_view> keys) {
  if (!root_.is_object()) return;
  Json kept = Json::object();
  // The kept members are moved into a fresh object in their original order, and `duplicates_` is
  // left as it is.
  for (auto& [key, value] : root_.items())
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) kept[key] = std::move(value);
  root_ = std::move(kept);
}

Json JsonDoc::take(std::string_view key) {
  // `at` throws when the key is absent or the root is not an object. `exchange` leaves a null in
  // place of the member instead of erasing it.
  return std::exchange(root_.at(std::string(key)), nullptr);
}

Read<std::string> read_text(const Json& v) {
  if (!v.is_string()) return ReadError{reader_text::invalid_type(v, "a string")};
  return v.get<std::string>();
}

Read<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return ReadError{reader_text::invalid_type(v, "a boolean")};
  return v.get<bool>();
}

namespace {
template <class T>
Read<T> read_unsigned(const Json& v, std::string_view name) {
  // The unsigned case comes first because `is_number_integer` is also true for unsigned numbers.
  // The signed case then covers negatives and signed values built through `from`. For u16, 70000
  // and -1 both give "invalid value", while 1.5 gives "invalid type: floating point `1.5`,
  // expected u16".
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return ReadError{reader_text::invalid_value(v, name)};
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
      return ReadError{reader_text::invalid_value(v, name)};
    return static_cast<T>(n);
  }
  return ReadError{reader_text::invalid_type(v, name)};
}
}  // namespace

Read<std::uint16_t> read_u16(const Json& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Read<std::uint32_t> read_u32(const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Read<std::uint64_t> read_u64(const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

Read<std::vector<std::string>> read_texts(const Json& v) {
  if (!v.is_array()) return ReadError{reader_text::invalid_type(v, "a sequence")};
  std::vector<std::string> out;
  out.reserve(v.size());
  // The loop stops at the first element that is not a string, and answers that element's text
  // without its index.
  for (const auto& e : v) {
    auto r = read_text(e);
    if (auto* err = std::get_if<ReadError>(&r)) return *err;
    out.push_back(std::move(std::get<std::string>(r)));
  }
  return out;
}

}  // namespace vellora::app
