/*
 * Looks up the standard's structure codecs in two ways: by binary encoding id in the generated
 * table, which is sorted by that id, or by type id in a sorted index of pointers into the same
 * table, built on first use. decode_message reads a message's encoding id, keeps the rest as raw
 * bytes and decodes it when the id names a known structure.
 */
#include "opcua/structures.h"

#include <algorithm>

namespace vellora::opcua {
namespace detail {
extern const StructureCodec kStructureCodecs[];  // sorted by binary encoding id
extern const size_t kStructureCodecCount;
}  // namespace detail

namespace {

// Type ids -> index into kStructureCodecs, sorted by type id; built once.
const std::vector<const StructureCodec*>& by_type_id() {
  // A function-local static, so the index is built once, on the first lookup by type id.
  static const std::vector<const StructureCodec*> table = [] {
    std::vector<const StructureCodec*> t;
    for (const auto& s : structure_codecs()) t.push_back(&s);
    std::sort(t.begin(), t.end(), [](auto* a, auto* b) { return a->type_id < b->type_id; });
    return t;
  }();
  return table;
}

}  // namespace

std::span<const StructureCodec> structure_codecs() {
  return {detail::kStructureCodecs, detail::kStructureCodecCount};
}

const StructureCodec* find_structure_by_encoding_id(const NodeId& encoding_id) {
  // Only numeric ids in namespace 0 can name one of these structures; any other id returns nullptr
  // without a search.
  if (encoding_id.namespace_index != 0 || !encoding_id.is_numeric()) return nullptr;
  uint32_t id = encoding_id.numeric();
  auto types = structure_codecs();
  auto it = std::lower_bound(
      types.begin(), types.end(), id,
      [](const StructureCodec& s, uint32_t k) { return s.binary_encoding_id < k; });
  return it != types.end() && it->binary_encoding_id == id ? &*it : nullptr;
}

const StructureCodec* find_structure_by_type_id(const NodeId& type_id) {
  if (type_id.namespace_index != 0 || !type_id.is_numeric()) return nullptr;
  uint32_t id = type_id.numeric();
  const auto& table = by_type_id();
  auto it = std::lower_bound(table.begin(), table.end(), id,
                             [](const StructureCodec* s, uint32_t k) { return s->type_id < k; });
  return it != table.end() && (*it)->type_id == id ? *it : nullptr;
}

UaResult<ExtensionObject> decode_message(std::span<const uint8_t> data,
                                         const DecodeLimits& limits) {
  Decoder d(data, limits);
  ExtensionObject eo;
  decode(d, eo.encoding_id);
  if (!d.ok()) return d.error();
  eo.body_kind = ExtensionObject::Body::ByteString;
  auto rest = d.rest();
  // The raw body is stored before any decoding, so a message with an unknown encoding id still
  // carries its bytes.
  eo.body.assign(rest.data(), rest.size());
  if (const StructureCodec* type = find_structure_by_encoding_id(eo.encoding_id)) {
    // A failed decode of a known structure fails the whole message with the decoder's error
    // instead of keeping the raw body.
    auto value = type->decode(d);
    if (!value) return d.error();
    eo.decoded_type = type;
    eo.decoded_value = std::move(value);
  }
  return eo;
}

}  // namespace vellora::opcua
