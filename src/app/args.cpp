#include "app/args.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>

namespace vellora::app {

namespace {

// Quotes a text the way the reader's messages show strings: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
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
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

namespace reader_text {

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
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
  JsonDoc d;
  struct Frame {
    bool is_array;
    std::string pointer;
    std::size_t index = 0;   // next element, for arrays
    std::string key;         // current member, for objects
    std::set<std::string> seen;
  };
  std::vector<Frame> stack;
  auto escape = [](const std::string& k) {
    std::string out;
    for (char c : k) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
    return out;
  };
  auto child_pointer = [&]() -> std::string {
    if (stack.empty()) return "";
    auto& top = stack.back();
    return top.pointer + "/" + (top.is_array ? std::to_string(top.index) : escape(top.key));
  };
  auto element_done = [&] {
    if (!stack.empty() && stack.back().is_array) ++stack.back().index;
  };
  using E = nlohmann::detail::parse_event_t;
  auto cb = [&](int, E event, Json& parsed) -> bool {
    switch (event) {
      case E::object_start:
      case E::array_start:
        stack.push_back(Frame{event == E::array_start, child_pointer(), 0, {}, {}});
        break;
      case E::key: {
        auto& top = stack.back();
        top.key = parsed.get<std::string>();
        if (!top.seen.insert(top.key).second) {
          d.duplicates_.try_emplace(top.pointer, Duplicate{top.key, top.seen.size()});
        }
        break;
      }
      case E::object_end:
      case E::array_end:
        stack.pop_back();
        element_done();
        break;
      case E::value:
        element_done();
        break;
    }
    return true;
  };
  try {
    d.root_ = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::exception& e) {
    d.root_ = Json::object();
    d.parse_error_ = e.what();
  }
  return d;
}

JsonDoc JsonDoc::member(const std::string& key) const {
  JsonDoc d;
  if (root_.is_object()) {
    auto it = root_.find(key);
    if (it != root_.end()) d.root_ = *it;
  }
  const std::string prefix = "/" + key;
  for (const auto& [ptr, dup] : duplicates_) {
    if (ptr == prefix || ptr.starts_with(prefix + "/"))
      d.duplicates_.emplace(ptr.substr(prefix.size()), dup);
  }
  return d;
}

const JsonDoc::Duplicate* JsonDoc::duplicate_at(const std::string& pointer) const {
  auto it = duplicates_.find(pointer);
  return it == duplicates_.end() ? nullptr : &it->second;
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
  for (const auto& e : v) {
    auto r = read_text(e);
    if (auto* err = std::get_if<ReadError>(&r)) return *err;
    out.push_back(std::move(std::get<std::string>(r)));
  }
  return out;
}

}  // namespace vellora::app
