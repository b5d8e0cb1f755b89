#pragma once
// The argument reader. The page sends each command's arguments as one JSON object; the reader parses
// it with a parser that sees duplicate members, and reads typed values with the shell's texts.
//
// The texts of the JSON reader (fixed once, used by every command and record reader):
//   invalid type: {unexpected}, expected {expected}     wrong JSON type
//   invalid value: {unexpected}, expected {expected}    right type, out of range (e.g. u16 70000)
//   missing field `{name}`                              a record member is absent
//   duplicate field `{name}`                            a record member appears twice
//   unknown variant `{text}`, expected {variants}       an enumeration text that is not one of ours
//   invalid length {n}, expected {expected}             an array form of a record with the wrong length
// where {unexpected} is one of: null, boolean `true`, integer `5`, floating point `1.5`,
// string "text" (quoted and escaped), sequence, map; and {expected} names the type: a string,
// a boolean, u16, u32, a sequence, struct ConnectionSettings, ...
// {variants} is `a` for one, `a` or `b` for two, one of `a`, `b`, `c` for more.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellora::app {

using Json = nlohmann::ordered_json;

namespace reader_text {
std::string unexpected(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants);
std::string invalid_length(std::size_t n, std::string_view expected);
}  // namespace reader_text

// A parsed JSON document that remembers duplicate members. The value of a duplicated member is the
// last one given; `duplicate_at` tells where the first duplicate appeared.
class JsonDoc {
 public:
  static JsonDoc parse(std::string_view text);
  static JsonDoc from(Json value);
  // The document of one member of the root object (an empty object when absent), with the
  // duplicates found inside it. From a document that is not needed afterwards the member is moved
  // out, not copied (a request's arguments may be large).
  JsonDoc member(const std::string& key) const&;
  JsonDoc member(const std::string& key) &&;

  bool valid() const { return !parse_error_; }
  // A member of the root object as read, also from a text that failed after it was complete (so
  // that a request whose arguments cannot be read is still answered under its id).
  const Json* member_read(std::string_view key) const;
  const std::string& parse_error() const { return *parse_error_; }
  const Json& root() const { return root_; }

  struct Duplicate {
    std::string key;
    // How many distinct members the object had before the duplicate appeared.
    std::size_t after_distinct;
    std::size_t order;  // its place among the duplicates of the whole text, as they were met
  };
  // `pointer` is the JSON pointer of an object ("" for the root, "/settings", "/entries/0").
  const Duplicate* duplicate_at(const std::string& pointer) const;
  // The first duplicate at any depth, in the text's order, with its object's pointer.
  struct Located {
    const std::string* pointer;
    const Duplicate* duplicate;
  };
  std::optional<Located> first_duplicate() const;
  // Leaves only the root object's members named in `keys`; the others are freed.
  void keep_members(std::span<const std::string_view> keys);
  // Moves the value of the root object's member `key` out of the document (null afterwards);
  // throws when there is no such member.
  Json take(std::string_view key);

 private:
  Json root_ = Json::object();
  std::optional<std::string> parse_error_;
  Json partial_;  // what was read before the error
  std::map<std::string, Duplicate> duplicates_;

  // The duplicates of `from` inside the root's member `key`, as this document's own.
  void take_duplicates_below(const std::string& key, const std::map<std::string, Duplicate>& from);
};

// Readers of single values; each answers the value or the reader's text.
struct ReadError {
  std::string text;
};
template <class T>
using Read = std::variant<T, ReadError>;

Read<std::string> read_text(const Json& v);
Read<bool> read_bool(const Json& v);
Read<std::uint16_t> read_u16(const Json& v);
Read<std::uint32_t> read_u32(const Json& v);
Read<std::uint64_t> read_u64(const Json& v);
Read<std::vector<std::string>> read_texts(const Json& v);

// Reads a record given as an object (members by name, in document order, unknown members ignored)
// or as an array (members by position). `fields` are the record's members in declared order; `read`
// is called for each present member with its index and value and answers an error text or nothing.
// Answers the first error in document order, then the first missing member in declared order.
template <class F>
std::optional<std::string> read_record(const JsonDoc& doc, const std::string& pointer,
                                       const Json& v, std::string_view record_name,
                                       std::span<const std::string_view> fields, F read);

}  // namespace vellora::app

#include "app/args_impl.h"
