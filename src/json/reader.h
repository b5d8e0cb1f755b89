#pragma once
// The one JSON reader of outside input: the driver's request lines, the page's bridge messages and
// the release feed. It builds the document in one pass, refuses nesting deeper than kMaxDepth at
// once (memory stays bounded by the depth, whatever the input's length), and reports duplicate
// members instead of silently keeping the last.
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

// The text of the nesting error.
std::string too_deep_text();

}  // namespace vellora::json
