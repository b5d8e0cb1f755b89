#pragma once
// A structure's body decoded field by field from its binary encoding, by a definition that names
// each field's type. The cursor only moves forward and never past the body. A field whose encoding
// is not known leaves the cursor at an unknown place: it keeps its marker ("<unknown type>",
// "<nested structure>", "<unhandled type i={}>") and every later field answers "<not decoded>".
#include <cstdint>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "opcua/structures.h"

namespace vellora::convert {

struct StructureLayout;

// How a field's bytes are read, when its declared type is not one of the built-in types: what the
// command learned from the server (the type's supertypes, its definition).
struct FieldEncoding {
  enum class Kind : std::uint8_t {
    Declared,   // read by the declared type (a built-in type of namespace 0, or unknown)
    Builtin,    // encoded as the built-in type `builtin` (enumerations: Int32, subtypes: theirs)
    Codec,      // a structure of namespace 0 that the stack decodes
    Structure,  // a server structure with the layout `nested`
  };
  Kind kind = Kind::Declared;
  std::uint8_t builtin = 0;
  const opcua::StructureCodec* codec = nullptr;
  std::shared_ptr<const StructureLayout> nested;
};

struct FieldLayout {
  std::string name;
  opcua::NodeId data_type;
  // -1 for a scalar (also when unknown), 1 or more for an array of that many dimensions.
  std::int32_t value_rank = -1;
  bool is_optional = false;
  FieldEncoding encoding;
};

struct StructureLayout {
  opcua::StructureType kind = opcua::StructureType::Structure;
  std::vector<FieldLayout> fields;
};

// One value read at a position and the bytes it took.
struct FieldRead {
  nlohmann::ordered_json value;
  std::size_t consumed = 0;
  bool truncated = false;  // the length pointed past the end of the body
};

// The layout of a structure of namespace 0 as the stack's own tables know it: the names and data
// types its definition gives, each field read by its encoding (enumerations as their integer,
// structures by the stack's codec). For servers that describe the standard's types neither by
// components nor by a definition.
StructureLayout stack_structure_layout(const opcua::StructureCodec& codec);

// How many field values a decode may read in all: every field of every element, of nested
// structures and every element of an array field takes one. A definition of very many fields over
// many empty bodies costs nothing on the wire, so the work is bounded here, not by the bytes.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::size_t values) : left_(values) {}
  // False, and spent from then on, when no value is left.
  bool take() {
    if (left_ == 0) {
      spent_ = true;
      return false;
    }
    --left_;
    return true;
  }
  bool spent() const { return spent_; }

 private:
  std::size_t left_;
  bool spent_ = false;
};

// The decoded fields: [{"name", "data_type", "value"}, ...] in the layout's order. Never fails.
nlohmann::ordered_json decode_structure_body(std::span<const std::uint8_t> body,
                                             const StructureLayout& layout);
// The same within `budget`, which the elements of one decode share: nothing once it is spent.
std::optional<nlohmann::ordered_json> decode_structure_body(std::span<const std::uint8_t> body,
                                                            const StructureLayout& layout,
                                                            DecodeBudget& budget);

// The readers of the variable-size fields. With fewer than 4 bytes left: null, 0. A negative length
// (the null form): null, 4. A length past the end: "<truncated>", 4. Otherwise the text (invalid
// UTF-8 replaced by U+FFFD) or the bytes in lower-case hexadecimal, 4 + length.
FieldRead read_length_prefixed_text(std::span<const std::uint8_t> body, std::size_t pos);
FieldRead read_byte_string_field(std::span<const std::uint8_t> body, std::size_t pos);
// 16 bytes as the 8-4-4-4-12 text; null and 0 when fewer are left.
FieldRead read_guid_field(std::span<const std::uint8_t> body, std::size_t pos);

}  // namespace vellora::convert
