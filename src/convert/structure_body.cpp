/*
 * Decodes a structure's binary body into JSON field objects by walking a StructureLayout, never
 * moving the cursor past the body. read_fields works out which fields are present (all of them,
 * those set in an optional-field mask, or the one a union switch picks) and hands each to
 * read_field. read_field reads an Int32 element count for array fields and passes each element to
 * read_one, which chooses a reader by the field's FieldEncoding: a built-in reader, a stack codec,
 * a nested layout read recursively, or the declared namespace-0 id. Each reader returns a Read,
 * which holds either a value and its byte count or a "lost" flag; after a lost field, every later
 * field shows "<not decoded>". One DecodeBudget is shared by every field and array element of a
 * decode, and once it is spent the bounded overload returns nothing.
 */
#include "convert/structure_body.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "convert/data_type_name.h"
#include "convert/date_time.h"
#include "convert/value_json.h"
#include "opcua/binary.h"
#include "opcua/node_id_text.h"

namespace vellora::convert {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::span<const std::uint8_t>;

// A Structure field met at depth 8 or deeper is reported lost instead of being read, so a layout
// that nests itself cannot recurse without end.
constexpr int kMaxNesting = 8;

// Callers must first check that sizeof(T) bytes remain at pos. Copying through a byte array avoids
// unaligned reads, and the bytes are reversed only on big-endian hosts.
template <class T>
T little_endian(Bytes body, std::size_t pos) {
  std::array<std::uint8_t, sizeof(T)> b{};
  std::memcpy(b.data(), body.data() + pos, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(b.begin(), b.end());
  T v;
  std::memcpy(&v, b.data(), sizeof(T));
  return v;
}

// NaN and the infinities become null, as they do in convert_variant_to_json.
Json finite_or_null(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

// Text from bytes, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(Bytes s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. A stray continuation byte or 0xF8..0xFF gives 0, which is invalid. For
    // example, 0xE2 >> 4 is 0xE, so the sequence is 3 bytes long.
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    // A sequence whose length runs past the end of the input is invalid.
    bool ok = n > 0 && i + n <= s.size();
    // These are the payload bits of the lead byte. When n is 0 the value is never used, because ok
    // is already false.
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; ok && k < n; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are invalid too.
    if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
               (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
      ok = false;
    if (ok) {
      out.append(reinterpret_cast<const char*>(s.data() + i), n);
      i += n;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the longest prefix of a valid sequence (at least one byte), as the standard's
    // replacement practice does.
    std::size_t skip = 1;
    // For example, with E2 82 41, E2 asks for 3 bytes but 41 is not a continuation byte. The skip
    // covers E2 82, one U+FFFD is written, and 41 is read as 'A' on the next pass.
    if (n > 1)
      while (skip < n && i + skip < s.size() && (s[i + skip] & 0xC0) == 0x80) ++skip;
    i += skip;
  }
  return out;
}

struct LengthPrefixed {
  std::optional<FieldRead> done;  // answered by the length alone
  std::size_t length = 0;
};

// Callers pass a pos no greater than body.size(), so the subtractions below cannot wrap.
LengthPrefixed length_prefix(Bytes body, std::size_t pos) {
  LengthPrefixed r;
  if (body.size() - pos < 4) {
    r.done = FieldRead{nullptr, 0};
    return r;
  }
  const auto length = little_endian<std::int32_t>(body, pos);
  if (length < 0) {
    r.done = FieldRead{nullptr, 4};
  } else if (static_cast<std::size_t>(length) > body.size() - pos - 4) {
    // The length prefix itself still counts as consumed. read_field treats a truncated element as
    // lost, but read_fields carries on after a truncated scalar from 4 bytes further on.
    r.done = FieldRead{"<truncated>", 4, true};
  } else {
    r.length = static_cast<std::size_t>(length);
  }
  return r;
}

// A field read: its value and bytes, or the knowledge that its encoding is unknown (the cursor
// can go no further).
struct Read {
  // The value and consumed bytes, or, when lost is set, a marker string with nothing consumed.
  FieldRead field;
  bool lost = false;
};

Read lost(std::string marker) { return Read{FieldRead{std::move(marker), 0}, true}; }
Read got(Json value, std::size_t consumed) {
  return Read{FieldRead{std::move(value), consumed}, false};
}
Read got(FieldRead r) { return Read{std::move(r), false}; }

// With fewer than sizeof(T) bytes left, the result is null and nothing is consumed.
template <class T>
Read fixed(Bytes body, std::size_t pos, Json (*to_json)(T)) {
  if (body.size() - pos < sizeof(T)) return got(nullptr, 0);
  return got(to_json(little_endian<T>(body, pos)), sizeof(T));
}

// Types the stack decodes whole: the value as convert_variant_to_json gives it.
template <class T>
Read with_stack(Bytes body, std::size_t pos) {
  // The stack's decoder reads from pos to the end of the body, and its final position becomes the
  // consumed count. A failed decode gives null and consumes 0.
  opcua::Decoder d(body.subspan(pos));
  T v{};
  decode(d, v);
  if (!d.ok()) return got(nullptr, 0);
  return got(convert_variant_to_json(opcua::Variant(std::move(v))), d.position());
}

// `type` is the built-in type number of the binary encoding. Each id the switch does not know is
// lost, because its byte length cannot be told.
Read read_builtin(std::uint8_t type, Bytes body, std::size_t pos) {
  switch (type) {
    case 1:
      return fixed<std::uint8_t>(body, pos, [](std::uint8_t v) { return Json(v != 0); });
    case 2:
      return fixed<std::int8_t>(body, pos, [](std::int8_t v) { return Json(v); });
    case 3:
      return fixed<std::uint8_t>(body, pos, [](std::uint8_t v) { return Json(v); });
    case 4:
      return fixed<std::int16_t>(body, pos, [](std::int16_t v) { return Json(v); });
    case 5:
      return fixed<std::uint16_t>(body, pos, [](std::uint16_t v) { return Json(v); });
    case 6:
      return fixed<std::int32_t>(body, pos, [](std::int32_t v) { return Json(v); });
    case 7:
      return fixed<std::uint32_t>(body, pos, [](std::uint32_t v) { return Json(v); });
    case 8:
      return fixed<std::int64_t>(body, pos, [](std::int64_t v) { return Json(v); });
    case 9:
      return fixed<std::uint64_t>(body, pos, [](std::uint64_t v) { return Json(v); });
    case 10:
      return fixed<float>(body, pos,
                          [](float v) { return finite_or_null(static_cast<double>(v)); });
    case 11:
      return fixed<double>(body, pos, [](double v) { return finite_or_null(v); });
    // String (12) and XmlElement (16) both travel as Int32-length-prefixed bytes, so one reader
    // serves both. Here an XmlElement shows its text rather than convert_variant_to_json's "<xml
    // element>".
    case 12:
    case 16:
      return got(read_length_prefixed_text(body, pos));
    // DateTime is read as Int64 ticks and shown cut to whole seconds with Z. This differs from
    // format_date_time's "+00:00" form with a fraction.
    case 13:
      return fixed<std::int64_t>(
          body, pos, [](std::int64_t v) { return Json(format_date_time_seconds_z(v)); });
    case 14:
      return got(read_guid_field(body, pos));
    case 15:
      return got(read_byte_string_field(body, pos));
    case 17:
      return with_stack<opcua::NodeId>(body, pos);
    case 18:
      return with_stack<opcua::ExpandedNodeId>(body, pos);
    case 19:
      return fixed<std::uint32_t>(body, pos, [](std::uint32_t v) {
        return convert_variant_to_json(opcua::Variant(opcua::StatusCode(v)));
      });
    case 20:
      return with_stack<opcua::QualifiedName>(body, pos);
    case 21:
      return with_stack<opcua::LocalizedText>(body, pos);
    case 22:
      return with_stack<opcua::ExtensionObject>(body, pos);
    case 23:
      return with_stack<opcua::DataValue>(body, pos);
    // A Variant is decoded and converted as it is rather than wrapped in another Variant by
    // with_stack.
    case 24: {
      opcua::Decoder d(body.subspan(pos));
      opcua::Variant v;
      decode(d, v);
      if (!d.ok()) return got(nullptr, 0);
      return got(convert_variant_to_json(v), d.position());
    }
    case 25:
      return with_stack<opcua::DiagnosticInfo>(body, pos);
    default:
      return lost(fmt::format("<unhandled type i={}>", type));
  }
}

Read read_fields(Bytes body, std::size_t pos, const StructureLayout& layout, int depth, Json* out,
                DecodeBudget& budget);

// One value of a field's type (a scalar, or one element of an array field).
Read read_one(const FieldLayout& f, Bytes body, std::size_t pos, int depth, DecodeBudget& budget) {
  const FieldEncoding& e = f.encoding;
  switch (e.kind) {
    case FieldEncoding::Kind::Builtin:
      return read_builtin(e.builtin, body, pos);
    // The stack codec is used only to find how many bytes the value takes. The value shown is just
    // the codec's name in angle brackets.
    case FieldEncoding::Kind::Codec: {
      opcua::Decoder d(body.subspan(pos));
      if (!e.codec->decode(d)) return got(nullptr, 0);
      return got(fmt::format("<{}>", e.codec->name), d.position());
    }
    case FieldEncoding::Kind::Structure: {
      // The nested fields are read with no output, only to advance the cursor, but each of them
      // still takes from the shared budget. The field then shows the type name, e.g. "<MyType>".
      if (depth >= kMaxNesting || !e.nested) return lost("<nested structure>");
      Read r = read_fields(body, pos, *e.nested, depth + 1, nullptr, budget);
      if (r.lost) return lost("<nested structure>");
      r.field.value = fmt::format("<{}>", format_data_type_name(f.data_type));
      return r;
    }
    case FieldEncoding::Kind::Declared:
      break;
  }
  // A Declared field is read by its data type id. A non-numeric id is unknown, and a numeric id
  // outside namespace 0 is taken as a structure with no layout.
  const opcua::NodeId& t = f.data_type;
  if (!t.is_numeric()) return lost("<unknown type>");
  if (t.namespace_index != 0) return lost("<nested structure>");
  // Of the declared types of namespace 0 only the built-in ones are known by their id alone.
  if (t.numeric() >= 1 && t.numeric() <= 25)
    return read_builtin(static_cast<std::uint8_t>(t.numeric()), body, pos);
  return lost(fmt::format("<unhandled type i={}>", t.numeric()));
}

Read read_field(const FieldLayout& f, Bytes body, std::size_t pos, int depth,
                DecodeBudget& budget) {
  // A value rank of -1 or 0 means a scalar. Rank 1 and every higher rank are read the same way, as
  // one count followed by a flat list of elements.
  if (f.value_rank < 1) return read_one(f, body, pos, depth, budget);
  // An array: its Int32 length (-1 for a null array), then the elements.
  if (body.size() - pos < 4) return got(nullptr, 0);
  const auto length = little_endian<std::int32_t>(body, pos);
  // A negative count is the null array: null, with the 4 count bytes consumed.
  if (length < 0) return got(nullptr, 4);
  // Every element takes at least one byte.
  if (static_cast<std::size_t>(length) > body.size() - pos - 4) return lost("<truncated>");
  Json elements = Json::array();
  std::size_t at = pos + 4;
  for (std::int32_t i = 0; i < length; ++i) {
    if (at >= body.size()) return lost("<truncated>");
    // Each element takes one value from the budget, on top of the one read_fields took for the
    // field itself.
    if (!budget.take()) return lost("<not decoded>");
    Read r = read_one(f, body, at, depth, budget);
    if (r.lost) return r;
    // An element that consumed nothing, for instance a fixed-size value cut short, leaves no place
    // for the next one, and neither does a truncated element, so the whole array is lost.
    if (r.field.consumed == 0 || r.field.truncated) return lost("<truncated>");
    elements.push_back(std::move(r.field.value));
    at += r.field.consumed;
  }
  // The consumed count includes the 4-byte count prefix.
  return got(std::move(elements), at - pos);
}

// Reads the fields of `layout` from `pos`; writes the field objects into `out` when given. Lost
// when a field's encoding is unknown (the rest then answers "<not decoded>"), or when the budget
// is spent (the caller then drops what was read).
Read read_fields(Bytes body, std::size_t pos, const StructureLayout& layout, int depth, Json* out,
                DecodeBudget& budget) {
  const std::size_t start = pos;
  // Which fields are there: all; those whose bit is set in the mask (optional fields); the one the
  // switch names (unions).
  std::vector<bool> present(layout.fields.size(), true);
  bool mask_missing = false;
  if (layout.kind == opcua::StructureType::StructureWithOptionalFields ||
      layout.kind == opcua::StructureType::Union) {
    // When the mask itself is cut off, every field is null and the result is not lost.
    if (body.size() - pos < 4) {
      mask_missing = true;
    } else {
      const auto mask = little_endian<std::uint32_t>(body, pos);
      pos += 4;
      std::size_t optional_index = 0;
      for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        if (layout.kind == opcua::StructureType::Union) {
          // In a union, switch value i+1 selects field i, and 0 selects none. For example, a
          // switch of 2 makes only the second field present.
          present[i] = mask == i + 1;
        } else if (layout.fields[i].is_optional) {
          // Mask bits count optional fields only, in order. With fields A (mandatory), B and C
          // (both optional), a mask of 2 marks B absent and C present. Optional fields from the
          // 33rd on are always absent.
          present[i] = optional_index < 32 && (mask >> optional_index & 1u) != 0;
          ++optional_index;
        }
      }
    }
  }
  bool lost_place = false;
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    // When the budget is spent, the fields not yet appended are missing. decode_structure_body
    // then drops the whole result because spent() is true.
    if (!budget.take()) return Read{FieldRead{nullptr, pos - start}, true};
    const FieldLayout& f = layout.fields[i];
    Json value;
    if (lost_place) {
      value = "<not decoded>";
    } else if (mask_missing || !present[i] || pos >= body.size()) {
      value = nullptr;
    } else {
      Read r = read_field(f, body, pos, depth, budget);
      value = std::move(r.field.value);
      pos += r.field.consumed;
      // Once a field is lost, each later field still takes from the budget but only shows "<not
      // decoded>".
      lost_place = r.lost;
    }
    if (out) {
      Json field = Json::object();
      field["name"] = f.name;
      field["data_type"] = format_data_type_name(f.data_type);
      field["value"] = std::move(value);
      out->push_back(std::move(field));
    }
  }
  return Read{FieldRead{nullptr, pos - start}, lost_place};
}

}  // namespace

FieldRead read_length_prefixed_text(Bytes body, std::size_t pos) {
  auto p = length_prefix(body, pos);
  if (p.done) return std::move(*p.done);
  // The value is exactly the p.length bytes after the prefix, with invalid UTF-8 replaced.
  return FieldRead{lossy_utf8(body.subspan(pos + 4, p.length)), 4 + p.length};
}

FieldRead read_byte_string_field(Bytes body, std::size_t pos) {
  auto p = length_prefix(body, pos);
  if (p.done) return std::move(*p.done);
  // Each byte becomes two lower-case digits, high nibble first. For example, 0xA5 becomes "a5".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(p.length * 2);
  for (std::uint8_t b : body.subspan(pos + 4, p.length)) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return FieldRead{std::move(hex), 4 + p.length};
}

FieldRead read_guid_field(Bytes body, std::size_t pos) {
  if (body.size() - pos < 16) return FieldRead{nullptr, 0};
  opcua::Guid g;
  // The first three groups are little-endian integers, and the last 8 bytes are copied in wire
  // order.
  g.data1 = little_endian<std::uint32_t>(body, pos);
  g.data2 = little_endian<std::uint16_t>(body, pos + 4);
  g.data3 = little_endian<std::uint16_t>(body, pos + 6);
  std::memcpy(g.data4.data(), body.data() + pos + 8, 8);
  return FieldRead{opcua::format_guid(g), 16};
}

// The kind stays Structure and no field is optional. A field with a travels_as id is read as that
// built-in type. A field whose data type has a stack codec is read through that codec. Any other
// field stays Declared and is read by its id in read_one.
StructureLayout stack_structure_layout(const opcua::StructureCodec& codec) {
  StructureLayout layout;
  for (const opcua::StructureFieldInfo& info : codec.fields) {
    FieldLayout f;
    f.name = std::string(info.name);
    f.data_type = opcua::NodeId(info.data_type);
    f.value_rank = info.value_rank;
    if (info.travels_as != 0) {
      f.encoding.kind = FieldEncoding::Kind::Builtin;
      f.encoding.builtin = info.travels_as;
    } else if (const auto* nested = opcua::find_structure_by_type_id(f.data_type)) {
      f.encoding.kind = FieldEncoding::Kind::Codec;
      f.encoding.codec = nested;
    }
    layout.fields.push_back(std::move(f));
  }
  return layout;
}

Json decode_structure_body(Bytes body, const StructureLayout& layout) {
  // With a budget of the largest size_t, the optional result below is taken as always set.
  DecodeBudget unbounded(std::numeric_limits<std::size_t>::max());
  return *decode_structure_body(body, layout, unbounded);
}

std::optional<Json> decode_structure_body(Bytes body, const StructureLayout& layout,
                                          DecodeBudget& budget) {
  Json fields = Json::array();
  // The lost flag is ignored because a lost field has already written its markers into `fields`.
  // Only a spent budget throws the result away.
  read_fields(body, 0, layout, 0, &fields, budget);
  if (budget.spent()) return std::nullopt;
  return fields;
}

}  // namespace vellora::convert
