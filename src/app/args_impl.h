/*
 * Reads a record either as an array, field by field in position order, or as an object, matching
 * member names against the declared fields. For objects, the document's duplicate record at
 * `pointer` decides whether the walk stops at a duplicate: a duplicated known field is an error,
 * while a duplicated unknown one is skipped over.
 */
#pragma once
// Template part of the argument reader.
#include <fmt/format.h>

namespace vellora::app {

template <class F>
std::optional<std::string> read_record(const JsonDoc& doc, const std::string& pointer,
                                       const Json& v, std::string_view record_name,
                                       std::span<const std::string_view> fields, F read) {
  const std::string expected = fmt::format("struct {}", record_name);
  if (v.is_array()) {
    // Elements are read before the length is checked, so a bad element is reported ahead of a
    // wrong length. Two elements for three fields give "invalid length 2, expected struct X with 3
    // elements".
    for (std::size_t i = 0; i < v.size() && i < fields.size(); ++i) {
      if (auto err = read(i, v[i])) return err;
    }
    if (v.size() < fields.size())
      return reader_text::invalid_length(
          v.size(), fmt::format("{} with {} elements", expected, fields.size()));
    if (v.size() > fields.size())
      return reader_text::invalid_length(v.size(), "fewer elements in array");
    return std::nullopt;
  }
  if (!v.is_object()) return reader_text::invalid_type(v, expected);

  const auto* dup = doc.duplicate_at(pointer);
  std::vector<bool> seen(fields.size(), false);
  std::size_t distinct = 0;
  for (auto it = v.begin(); it != v.end(); ++it, ++distinct) {
    // `after_distinct` counts the members seen before the repeat. For {"a":1,"b":2,"a":3} it is 2,
    // so "a" and "b" are read, and then the known "a" yields "duplicate field `a`".
    if (dup && dup->after_distinct == distinct) break;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (it.key() == fields[i]) {
        seen[i] = true;
        if (auto err = read(i, it.value())) return err;
        break;
      }
    }
  }
  if (dup) {
    bool known = false;
    for (auto f : fields) known = known || f == dup->key;
    if (known) return reader_text::duplicate_field(dup->key);
    // A repeated unknown member is ignored like any unknown member: read the rest.
    std::size_t idx = 0;
    // This pass resumes at the first member that appeared after the repeated unknown one, so
    // members before it are not read twice.
    for (auto it = v.begin(); it != v.end(); ++it, ++idx) {
      if (idx < dup->after_distinct) continue;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (it.key() == fields[i]) {
          seen[i] = true;
          if (auto err = read(i, it.value())) return err;
          break;
        }
      }
    }
  }
  // Missing fields are reported only after every present member has read without error, and in
  // declared order.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i]) return reader_text::missing_field(fields[i]);
  return std::nullopt;
}

}  // namespace vellora::app
