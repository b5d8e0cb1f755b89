#pragma once
// The one JSON reader of outside input: the driver's request lines, the page's bridge messages and
// the release feed. It builds the document in one pass, refuses nesting deeper than kMaxDepth and
// more than kMaxValues values at once (memory stays bounded by the depth and the values' own
// bytes, whatever the input's length), and reports duplicate members instead of silently keeping
// the last.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::json {

using Json = nlohmann::ordered_json;

// Far deeper than any honest message of ours (they nest a handful of levels).
inline constexpr std::size_t kMaxDepth = 128;
// Every value costs a tree node of its own (an empty object some 80 bytes for its 3 bytes of
// text), so the text's length alone does not bound the tree. Our largest honest messages (a
// write of a snapshot, a read of a monitor group's nodes) hold a few values per node.
inline constexpr std::size_t kMaxValues = 1'000'000;

struct Parsed {
  // The document; after an error, what was read before it (members of the root object are
  // complete: one that was still open is left out).
  Json value;
  // The error text, or nothing when the whole text was read.
  std::optional<std::string> error;

  struct Duplicate {
    std::string pointer;  // JSON pointer of the object ("" for the root, "/entries/0")
    std::string key;
    std::size_t after_distinct;  // how many distinct members the object had before it
  };
  // The first duplicate of each object, in the order they were met.
  std::vector<Duplicate> duplicates;
};

Parsed parse(std::string_view text);

// The texts of the nesting and the size errors.
std::string too_deep_text();
std::string too_many_values_text();

}  // namespace vellora::json
