/*
 * Implements the out-of-line half of the OPC UA binary codec: how a Decoder sets and settles its
 * memory budget, how lengths are read, how an Encoder grows and back-patches lengths, and the
 * encode/decode pairs for strings, ids, names, texts, ExtensionObjects, Variants, DataValues and
 * DiagnosticInfos. Every decode that can recurse (Variant, DataValue, DiagnosticInfo,
 * ExtensionObject) holds a Level guard, so nesting is counted against max_depth. Memory that a
 * wire count could inflate is claimed from the decoder's budget before it is allocated. Variant
 * type ids 1..25 map straight onto the same index of Variant::Storage in both directions. Known
 * ExtensionObject bodies are decoded by a nested Decoder that shares the outer one's limits, depth
 * and budget.
 */
#include "opcua/binary.h"

#include <fmt/format.h>

#include <algorithm>

#include "opcua/structures.h"

namespace vellora::opcua {

namespace {

// The low six bits of a Variant mask hold the built-in type id, so ids up to 63 fit, though decode
// accepts only up to 31; ExpandedNodeId decoding reuses kTypeMask to strip its URI (0x80) and
// server (0x40) flags from the NodeId form.
constexpr uint8_t kArrayBit = 0x80;
constexpr uint8_t kDimensionsBit = 0x40;
constexpr uint8_t kTypeMask = 0x3F;

// RAII for one nesting level; `entered` is false when the depth limit was hit.
struct Level {
  Decoder& d;
  bool entered;
  // enter() has already failed the decoder when entered is false, so callers just return; the
  // destructor leaves only a level that was entered, which keeps depth_ balanced on every early
  // return.
  explicit Level(Decoder& dec) : d(dec), entered(dec.enter()) {}
  ~Level() {
    if (entered) d.leave();
  }
};

// `form` is the mask with its flag bits stripped. Forms 0..2 are numeric with widening fields,
// e.g. form 1 with bytes 02 34 12 gives namespace 2 and id 0x1234. Forms 3..5 fill identifier
// alternatives 1..3 through their own decode overloads, and any other form fails.
void decode_node_id_body(Decoder& d, NodeId& v, uint8_t form) {
  switch (form) {
    case 0:
      v.namespace_index = 0;
      v.identifier.emplace<0>(d.read<uint8_t>());
      return;
    case 1:
      v.namespace_index = d.read<uint8_t>();
      v.identifier.emplace<0>(d.read<uint16_t>());
      return;
    case 2:
      v.namespace_index = d.read<uint16_t>();
      v.identifier.emplace<0>(d.read<uint32_t>());
      return;
    case 3:
      v.namespace_index = d.read<uint16_t>();
      decode(d, v.identifier.emplace<1>());
      return;
    case 4:
      v.namespace_index = d.read<uint16_t>();
      decode(d, v.identifier.emplace<2>());
      return;
    case 5:
      v.namespace_index = d.read<uint16_t>();
      decode(d, v.identifier.emplace<3>());
      return;
    default:
      d.fail(status::BadDecodingError, "unknown NodeId encoding");
  }
}

void encode_node_id(Encoder& e, const NodeId& v, uint8_t flags) {
  switch (v.identifier.index()) {
    case 0: {
      uint32_t id = std::get<0>(v.identifier);
      // Picks the shortest numeric form: ns 0 with id 85 writes 00 55; ns 2 with id 1000 writes 01
      // 02 E8 03; ns 300 falls through to the 7-byte form. `flags` is ORed into the first byte for
      // ExpandedNodeId.
      if (v.namespace_index == 0 && id <= 0xFF) {
        e.write<uint8_t>(0 | flags);
        e.write<uint8_t>(static_cast<uint8_t>(id));
      } else if (v.namespace_index <= 0xFF && id <= 0xFFFF) {
        e.write<uint8_t>(1 | flags);
        e.write<uint8_t>(static_cast<uint8_t>(v.namespace_index));
        e.write<uint16_t>(static_cast<uint16_t>(id));
      } else {
        e.write<uint8_t>(2 | flags);
        e.write<uint16_t>(v.namespace_index);
        e.write<uint32_t>(id);
      }
      return;
    }
    case 1:
      e.write<uint8_t>(3 | flags);
      e.write<uint16_t>(v.namespace_index);
      encode(e, std::get<1>(v.identifier));
      return;
    case 2:
      e.write<uint8_t>(4 | flags);
      e.write<uint16_t>(v.namespace_index);
      encode(e, std::get<2>(v.identifier));
      return;
    default:
      e.write<uint8_t>(5 | flags);
      e.write<uint16_t>(v.namespace_index);
      encode(e, std::get<3>(v.identifier));
      return;
  }
}

template <size_t I>
auto& emplace_boxed(Variant::Storage& s) {
  using BoxT = std::variant_alternative_t<I, Variant::Storage>;
  using T = std::remove_reference_t<decltype(*std::declval<BoxT&>())>;
  return *s.emplace<I>(T{});
}

// The same, claimed from the decoder's budget (once that is spent the decoder has failed and
// reads nothing more into the box).
template <size_t I>
auto& emplace_boxed(Decoder& d, Variant::Storage& s) {
  using BoxT = std::variant_alternative_t<I, Variant::Storage>;
  using T = std::remove_reference_t<decltype(*std::declval<BoxT&>())>;
  d.claim(sizeof(T));
  return emplace_boxed<I>(s);
}

// One value of built-in type `type` (1..31) without an encoding mask.
void decode_scalar(Decoder& d, uint8_t type, Variant& out) {
  Variant::Storage& s = out.storage();
  // The type id doubles as the Storage index. Indices 1..16 and 19 hold their value inline; the
  // others are boxed and claim their size first.
  switch (type) {
    case 1:
      decode(d, s.emplace<1>());
      return;
    case 2:
      decode(d, s.emplace<2>());
      return;
    case 3:
      decode(d, s.emplace<3>());
      return;
    case 4:
      decode(d, s.emplace<4>());
      return;
    case 5:
      decode(d, s.emplace<5>());
      return;
    case 6:
      decode(d, s.emplace<6>());
      return;
    case 7:
      decode(d, s.emplace<7>());
      return;
    case 8:
      decode(d, s.emplace<8>());
      return;
    case 9:
      decode(d, s.emplace<9>());
      return;
    case 10:
      decode(d, s.emplace<10>());
      return;
    case 11:
      decode(d, s.emplace<11>());
      return;
    case 12:
      decode(d, s.emplace<12>());
      return;
    case 13:
      decode(d, s.emplace<13>());
      return;
    case 14:
      decode(d, s.emplace<14>());
      return;
    case 15:
      decode(d, s.emplace<15>());
      return;
    case 16:
      decode(d, s.emplace<16>());
      return;
    case 17:
      decode(d, emplace_boxed<17>(d, s));
      return;
    case 18:
      decode(d, emplace_boxed<18>(d, s));
      return;
    case 19:
      decode(d, s.emplace<19>());
      return;
    case 20:
      decode(d, emplace_boxed<20>(d, s));
      return;
    case 21:
      decode(d, emplace_boxed<21>(d, s));
      return;
    case 22:
      decode(d, emplace_boxed<22>(d, s));
      return;
    case 23:
      decode(d, emplace_boxed<23>(d, s));
      return;
    case 24:
      decode(d, emplace_boxed<24>(d, s));
      return;
    case 25:
      decode(d, emplace_boxed<25>(d, s));
      return;
    // Only ids 26..31 reach here, because decode(Variant) rejects anything above 31 before
    // calling.
    default: {
      // Reserved ids: the standard says to read them as byte strings and pass them on.
      auto& u = emplace_boxed<Variant::kUnassignedIndex>(d, s);
      // The id is kept with the bytes, but encode(Variant) refuses to write this alternative.
      u.type_id = type;
      decode(d, u.bytes);
      return;
    }
  }
}

void encode_scalar(Encoder& e, const Variant& v) {
  const Variant::Storage& s = v.storage();
  // Writes only the value, never the mask, which the caller has already written; any index outside
  // 1..25 fails.
  switch (s.index()) {
    case 1:
      encode(e, std::get<1>(s));
      return;
    case 2:
      encode(e, std::get<2>(s));
      return;
    case 3:
      encode(e, std::get<3>(s));
      return;
    case 4:
      encode(e, std::get<4>(s));
      return;
    case 5:
      encode(e, std::get<5>(s));
      return;
    case 6:
      encode(e, std::get<6>(s));
      return;
    case 7:
      encode(e, std::get<7>(s));
      return;
    case 8:
      encode(e, std::get<8>(s));
      return;
    case 9:
      encode(e, std::get<9>(s));
      return;
    case 10:
      encode(e, std::get<10>(s));
      return;
    case 11:
      encode(e, std::get<11>(s));
      return;
    case 12:
      encode(e, std::get<12>(s));
      return;
    case 13:
      encode(e, std::get<13>(s));
      return;
    case 14:
      encode(e, std::get<14>(s));
      return;
    case 15:
      encode(e, std::get<15>(s));
      return;
    case 16:
      encode(e, std::get<16>(s));
      return;
    case 17:
      encode(e, *std::get<17>(s));
      return;
    case 18:
      encode(e, *std::get<18>(s));
      return;
    case 19:
      encode(e, std::get<19>(s));
      return;
    case 20:
      encode(e, *std::get<20>(s));
      return;
    case 21:
      encode(e, *std::get<21>(s));
      return;
    case 22:
      encode(e, *std::get<22>(s));
      return;
    case 23:
      encode(e, *std::get<23>(s));
      return;
    case 24:
      encode(e, *std::get<24>(s));
      return;
    case 25:
      encode(e, *std::get<25>(s));
      return;
    default:
      e.fail(status::BadEncodingError, "Variant holds no scalar to encode");
  }
}

// Dimensions must describe exactly the elements: their product, or 0 elements when any
// dimension is not positive.
bool dimensions_match(const std::vector<int32_t>& dims, size_t count) {
  if (dims.empty()) return true;  // a null or empty list of dimensions: one dimension
  uint64_t product = 1;
  for (int32_t dim : dims) {
    // A non-positive dimension makes the product 0, so only an empty array matches, and the
    // negative value is never cast.
    if (dim <= 0) return count == 0;
    product *= static_cast<uint64_t>(dim);
    // Stopping as soon as the product passes the count keeps it from wrapping. Every count that
    // reaches here fits in 32 bits, so the product stays below 2^63. Example: {2,3} with 6
    // elements gives true; with 5 elements it stops at 6 > 5.
    if (product > count) return false;
  }
  return product == count;
}

}  // namespace

Decoder::Decoder(std::span<const uint8_t> data, const DecodeLimits& limits, uint32_t depth)
    : data_(data.data()), size_(data.size()), depth_(depth), limits_(limits) {
  // A rate of 0 gives a scaled budget of 0, which kMinDecodeBudget then lifts; the max(…, 1) only
  // keeps the overflow test from dividing by zero.
  const size_t per_byte = limits.decoded_bytes_per_wire_byte;
  const size_t scaled =
      data.size() > SIZE_MAX / std::max<size_t>(per_byte, 1) ? SIZE_MAX : data.size() * per_byte;
  // The floor is applied before the cap, so a max_decoded_bytes below 1 MiB still wins. Example: a
  // 100 KiB message at rate R gets max(100 KiB·R, 1 MiB), then at most the cap.
  own_budget_ = std::min(std::max(scaled, kMinDecodeBudget), limits.max_decoded_bytes);
}

Decoder::Decoder(std::span<const uint8_t> data, const DecodeLimits& limits, AnswerBudget& shared)
    : Decoder(data, limits) {
  shared_ = &shared;
  // This records whether the shared budget was the tighter bound, so settle() can tell whether
  // running out of budget means the whole command has run out.
  bound_by_shared_ = shared.left() < own_budget_;
  own_budget_ = std::min(own_budget_, shared.left());
  granted_ = own_budget_;
}

bool Decoder::settle() {
  if (shared_ == nullptr) return true;
  // Only success charges the shared budget, by the amount claimed: granted 5 MiB with 3 MiB left
  // charges 2 MiB. A failure from running out of the message's own bound, or any other failure,
  // charges nothing.
  if (ok())
    shared_->spend(granted_ - own_budget_);
  else if (out_of_budget_ && bound_by_shared_)
    shared_->exceed();
  // False also when an earlier message has already exceeded the shared budget.
  return !shared_->exceeded();
}

std::string AnswerBudget::text() const {
  // The shift truncates: a cap of 1.5 MiB reads as 1 MiB.
  return fmt::format("the answer is larger than {} MiB", cap_ >> 20);
}

UaError Decoder::error() const {
  if (ok()) return UaError{};
  // fail_pos_ is the offset of the first failure, not the end position that fail() jumps to.
  return UaError{status(),
                 fmt::format("{} at byte {}", what_ ? what_ : "decoding failed", fail_pos_)};
}

// -1 stands for both a null array and a failure, so callers treat it as empty and read nothing
// more. No check against remaining() is made here; callers bound their reservations by remaining()
// instead.
int32_t Decoder::read_array_length() {
  int32_t n = read<int32_t>();
  if (n < -1) {
    fail(status::BadDecodingError, "negative array length");
    return -1;
  }
  if (n > 0 && static_cast<uint32_t>(n) > limits_.max_array_length) {
    fail(status::BadEncodingLimitsExceeded, "array longer than the limit");
    return -1;
  }
  return n;
}

int32_t Decoder::read_string_length(uint32_t max) {
  int32_t n = read<int32_t>();
  if (n < -1) {
    fail(status::BadDecodingError, "negative string length");
    return -1;
  }
  if (n > 0 && static_cast<uint32_t>(n) > max) {
    fail(status::BadEncodingLimitsExceeded, "string longer than the limit");
    return -1;
  }
  // A String's count is its byte count, so a length beyond the input fails as truncated here,
  // before any memory is claimed.
  if (n > 0 && static_cast<size_t>(n) > remaining()) {
    fail(status::BadDecodingError, "unexpected end of data");
    return -1;
  }
  return n;
}

UaError Encoder::error() const {
  if (ok()) return UaError{};
  return UaError{status(), what_ ? what_ : "encoding failed"};
}

void Encoder::grow(size_t n) {
  // Doubling, from a start that holds a typical small request whole.
  out_.reserve(std::max({out_.capacity() * 2, out_.size() + n, size_t{1024}}));
}

void Encoder::end_length(size_t at) {
  // The count excludes the 4-byte placeholder itself. Example: begin_length() at 10 followed by 7
  // body bytes leaves size 21, and 21 - 10 - 4 = 7.
  size_t n = out_.size() - at - 4;
  if (n > static_cast<size_t>(INT32_MAX)) {
    fail(status::BadEncodingLimitsExceeded, "body too long to encode");
    return;
  }
  int32_t len = static_cast<int32_t>(n);
  // A plain copy works because the header asserts a little-endian host.
  std::memcpy(out_.data() + at, &len, 4);
}

void encode(Encoder& e, const String& v) {
  if (v.is_null()) {
    // A null string is written as -1, which keeps it distinct from an empty one written as 0.
    e.write<int32_t>(-1);
    return;
  }
  if (v.size() > static_cast<size_t>(INT32_MAX)) {
    e.fail(status::BadEncodingLimitsExceeded, "string too long to encode");
    return;
  }
  e.write<int32_t>(static_cast<int32_t>(v.size()));
  e.write_bytes(v.data(), v.size());
}

void decode(Decoder& d, String& v) {
  int32_t n = d.read_string_length(d.limits().max_string_length);
  // The bytes are claimed from the budget before they are copied. Any failure (bad length, budget,
  // truncation) leaves the value null rather than partly filled.
  const uint8_t* p =
      n >= 0 && d.claim(static_cast<size_t>(n)) ? d.take(static_cast<size_t>(n)) : nullptr;
  if (p)
    v.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  else
    v.set_null();
}

void encode(Encoder& e, const ByteString& v) {
  if (v.is_null()) {
    e.write<int32_t>(-1);
    return;
  }
  if (v.size() > static_cast<size_t>(INT32_MAX)) {
    e.fail(status::BadEncodingLimitsExceeded, "byte string too long to encode");
    return;
  }
  e.write<int32_t>(static_cast<int32_t>(v.size()));
  e.write_bytes(v.data(), v.size());
}

void decode(Decoder& d, ByteString& v) {
  int32_t n = d.read_string_length(d.limits().max_byte_string_length);
  const uint8_t* p =
      n >= 0 && d.claim(static_cast<size_t>(n)) ? d.take(static_cast<size_t>(n)) : nullptr;
  if (p)
    v.assign(p, static_cast<size_t>(n));
  else
    v.set_null();
}

void encode(Encoder& e, const XmlElement& v) { encode(e, v.text); }
void decode(Decoder& d, XmlElement& v) { decode(d, v.text); }

// The three integer fields go out little-endian; data4 goes out as its 8 bytes in order.
void encode(Encoder& e, const Guid& v) {
  e.write<uint32_t>(v.data1);
  e.write<uint16_t>(v.data2);
  e.write<uint16_t>(v.data3);
  e.write_bytes(v.data4.data(), 8);
}

void decode(Decoder& d, Guid& v) {
  v.data1 = d.read<uint32_t>();
  v.data2 = d.read<uint16_t>();
  v.data3 = d.read<uint16_t>();
  // On truncation data4 keeps whatever it held before.
  if (const uint8_t* p = d.take(8)) std::memcpy(v.data4.data(), p, 8);
}

void encode(Encoder& e, const NodeId& v) { encode_node_id(e, v, 0); }

void decode(Decoder& d, NodeId& v) {
  uint8_t mask = d.read<uint8_t>();
  if (!d.ok()) return;
  // The two high bits are ExpandedNodeId's URI and server flags, so a plain NodeId must have them
  // clear.
  if (mask & 0xC0) {
    d.fail(status::BadDecodingError, "NodeId with ExpandedNodeId flags");
    return;
  }
  decode_node_id_body(d, v, mask);
}

void encode(Encoder& e, const ExpandedNodeId& v) {
  // A server index of 0 is never written and decodes as 0 when absent, so it round-trips either
  // way.
  uint8_t flags = (v.namespace_uri.is_null() ? 0 : 0x80) | (v.server_index != 0 ? 0x40 : 0);
  encode_node_id(e, v.node_id, flags);
  if (!v.namespace_uri.is_null()) encode(e, v.namespace_uri);
  if (v.server_index != 0) e.write<uint32_t>(v.server_index);
}

void decode(Decoder& d, ExpandedNodeId& v) {
  uint8_t mask = d.read<uint8_t>();
  if (!d.ok()) return;
  // decode_node_id_body still rejects forms above 5 left after the mask.
  decode_node_id_body(d, v.node_id, mask & kTypeMask);
  if (mask & 0x80)
    decode(d, v.namespace_uri);
  else
    v.namespace_uri.set_null();
  v.server_index = (mask & 0x40) ? d.read<uint32_t>() : 0;
}

void encode(Encoder& e, const QualifiedName& v) {
  e.write<uint16_t>(v.namespace_index);
  encode(e, v.name);
}

void decode(Decoder& d, QualifiedName& v) {
  v.namespace_index = d.read<uint16_t>();
  decode(d, v.name);
}

void encode(Encoder& e, const LocalizedText& v) {
  // A null part is omitted from the wire and its bit is cleared.
  uint8_t mask = (v.locale.is_null() ? 0 : 0x01) | (v.text.is_null() ? 0 : 0x02);
  e.write<uint8_t>(mask);
  if (mask & 0x01) encode(e, v.locale);
  if (mask & 0x02) encode(e, v.text);
}

void decode(Decoder& d, LocalizedText& v) {
  uint8_t mask = d.read<uint8_t>();
  // Bits other than 0x01 and 0x02 are ignored.
  if (mask & 0x01)
    decode(d, v.locale);
  else
    v.locale.set_null();
  if (mask & 0x02)
    decode(d, v.text);
  else
    v.text.set_null();
}

void encode(Encoder& e, const ExtensionObject& v) {
  // Body bytes as received win: a value passes through unchanged. A value built locally has
  // no body bytes and is encoded from its decoded form.
  if (v.is_decoded() && (v.body_kind == ExtensionObject::Body::None || v.body.is_null())) {
    // This path writes the type's binary encoding id and body kind 1, then lets the type write
    // into a length placeholder that end_length() patches afterwards.
    encode(e, NodeId(v.decoded_type->binary_encoding_id));
    e.write<uint8_t>(1);
    size_t at = e.begin_length();
    v.decoded_type->encode(e, v.decoded_value.get());
    e.end_length(at);
    return;
  }
  encode(e, v.encoding_id);
  // The kind byte is written as stored, and the body follows only for ByteString or Xml.
  e.write<uint8_t>(static_cast<uint8_t>(v.body_kind));
  if (v.body_kind != ExtensionObject::Body::None) encode(e, v.body);
}

namespace {

void decode_extension_object(Decoder& d, ExtensionObject& v, bool decode_body) {
  // This counts as one nesting level. The body decoder starts at this depth, so a structure inside
  // it counts one level deeper.
  Level level(d);
  if (!level.entered) return;
  // Clearing the decoded form first stops a reused object from keeping an old structure beside a
  // new raw body.
  v.decoded_type = nullptr;
  v.decoded_value.reset();
  decode(d, v.encoding_id);
  uint8_t kind = d.read<uint8_t>();
  if (!d.ok()) return;
  switch (kind) {
    case 0:
      v.body_kind = ExtensionObject::Body::None;
      v.body.set_null();
      return;
    case 1:
      v.body_kind = ExtensionObject::Body::ByteString;
      break;
    case 2:
      v.body_kind = ExtensionObject::Body::Xml;
      break;
    default:
      d.fail(status::BadDecodingError, "unknown ExtensionObject body encoding");
      return;
  }
  decode(d, v.body);
  // The structure is decoded only for a binary, non-null body with the option on, and only while
  // the decoder is still good.
  if (!d.ok() || !decode_body || kind != 1 || v.body.is_null() ||
      !d.limits().decode_known_structures)
    return;
  const StructureCodec* type = find_structure_by_encoding_id(v.encoding_id);
  if (!type) return;
  // The nested decoder points at the same budget as `d`, so the decoded structure is charged on
  // top of the raw body bytes already claimed.
  Decoder body(v.body.bytes(), d);
  auto value = type->decode(body);
  if (value) {
    v.decoded_type = type;
    v.decoded_value = std::move(value);
  } else if (body.status() == status::BadEncodingLimitsExceeded) {
    d.fail(status::BadEncodingLimitsExceeded, "an ExtensionObject's body is over the limits");
  }
  // A body that does not decode as its type (e.g. another version of it) stays raw.
}

}  // namespace

void decode(Decoder& d, ExtensionObject& v) { decode_extension_object(d, v, true); }
// Reads the same wire form but never looks up or decodes the body.
void decode_raw(Decoder& d, ExtensionObject& v) { decode_extension_object(d, v, false); }

void encode(Encoder& e, const Variant& v) {
  const Variant::Storage& s = v.storage();
  // An empty Variant is the single byte 0.
  if (s.index() == 0) {
    e.write<uint8_t>(0);
    return;
  }
  if (s.index() == Variant::kUnassignedIndex) {
    e.fail(status::BadEncodingError, "reserved built-in type ids are not written");
    return;
  }
  if (s.index() != Variant::kArrayIndex) {
    e.write<uint8_t>(static_cast<uint8_t>(s.index()));
    encode_scalar(e, v);
    return;
  }
  const VariantArray& a = *std::get<Variant::kArrayIndex>(s);
  if (a.element_type == 0 || a.element_type > 25) {
    e.fail(status::BadEncodingError, "array of an unknown built-in type");
    return;
  }
  if (a.elements.size() > static_cast<size_t>(INT32_MAX)) {
    e.fail(status::BadEncodingLimitsExceeded, "array too long to encode");
    return;
  }
  if (!dimensions_match(a.dimensions, a.elements.size())) {
    e.fail(status::BadEncodingError, "array dimensions do not match the elements");
    return;
  }
  // Example: an array of type 6 with dimensions writes the mask 0x06 | 0x80 | 0x40 = 0xC6, then
  // the count, the elements, and finally the dimensions as an Int32 array.
  e.write<uint8_t>(a.element_type | kArrayBit | (a.dimensions.empty() ? 0 : kDimensionsBit));
  e.write<int32_t>(static_cast<int32_t>(a.elements.size()));
  for (const Variant& element : a.elements) {
    // Elements of type 24 are whole Variants, each with its own mask; every other element must sit
    // at the array's index and is written without a mask.
    if (a.element_type == 24) {
      encode(e, element);
    } else if (element.storage().index() != a.element_type) {
      e.fail(status::BadEncodingError, "array element of another type");
      return;
    } else {
      encode_scalar(e, element);
    }
  }
  if (!a.dimensions.empty()) encode(e, a.dimensions);
}

void decode(Decoder& d, Variant& v) {
  uint8_t mask = d.read<uint8_t>();
  if (!d.ok()) return;
  uint8_t type = mask & kTypeMask;
  if (type == 0) {
    // The fail is recorded, but the value is still set empty, so the output stays valid.
    if (mask != 0) d.fail(status::BadDecodingError, "empty Variant with array flags");
    v.storage().emplace<0>();
    return;
  }
  if (type > 31) {
    d.fail(status::BadDecodingError, "unknown built-in type in Variant");
    return;
  }
  // The level is entered only after the mask checks, so a rejected mask costs no depth.
  Level level(d);
  if (!level.entered) return;
  if (!(mask & kArrayBit)) {
    if (mask & kDimensionsBit) {
      d.fail(status::BadDecodingError, "Variant dimensions without an array");
      return;
    }
    decode_scalar(d, type, v);
    return;
  }
  int32_t n = d.read_array_length();
  // The box is made even after a failed length read, so a failed array is left empty; n = -1 (a
  // null array) gives an empty array too.
  VariantArray& a = emplace_boxed<Variant::kArrayIndex>(d, v.storage());
  a.element_type = type;
  if (n > 0) {
    // Each element takes at least one byte on the wire (a null Variant).
    const size_t reserved = std::min<size_t>(static_cast<size_t>(n), d.remaining());
    if (!d.claim(reserved * sizeof(Variant))) return;
    a.elements.reserve(reserved);
    for (int32_t i = 0; i < n && d.ok(); ++i) {
      Variant& element = a.elements.emplace_back();
      if (type == 24)
        decode(d, element);
      else
        decode_scalar(d, type, element);
    }
  }
  if (mask & kDimensionsBit) {
    decode(d, a.dimensions);
    // The dimensions are checked against the elements actually decoded, since a failure may have
    // stopped the loop early.
    if (d.ok() && !dimensions_match(a.dimensions, a.elements.size()))
      d.fail(status::BadDecodingError, "array dimensions do not match the array length");
  }
}

void encode(Encoder& e, const DataValue& v) {
  uint8_t mask = (v.value ? 0x01 : 0) | (v.status ? 0x02 : 0) | (v.source_timestamp ? 0x04 : 0) |
                 (v.server_timestamp ? 0x08 : 0) | (v.source_picoseconds ? 0x10 : 0) |
                 (v.server_picoseconds ? 0x20 : 0);
  // Bit order: 0x01 value, 0x02 status, 0x04 source timestamp, 0x08 server timestamp, 0x10 source
  // picoseconds, 0x20 server picoseconds.
  e.write<uint8_t>(mask);
  if (v.value) encode(e, *v.value);
  if (v.status) encode(e, *v.status);
  if (v.source_timestamp) encode(e, *v.source_timestamp);
  // Source picoseconds precede the server timestamp on the wire, which differs from the bit order;
  // decode reads the fields in this same order.
  if (v.source_picoseconds) encode(e, *v.source_picoseconds);
  if (v.server_timestamp) encode(e, *v.server_timestamp);
  if (v.server_picoseconds) encode(e, *v.server_picoseconds);
}

void decode(Decoder& d, DataValue& v) {
  // Counts as a level, because its value can hold Variants nested further.
  Level level(d);
  if (!level.entered) return;
  uint8_t mask = d.read<uint8_t>();
  if (mask & 0x01)
    decode(d, v.value.emplace());
  else
    v.value.reset();
  if (mask & 0x02)
    decode(d, v.status.emplace());
  else
    v.status.reset();
  if (mask & 0x04)
    decode(d, v.source_timestamp.emplace());
  else
    v.source_timestamp.reset();
  if (mask & 0x10)
    decode(d, v.source_picoseconds.emplace());
  else
    v.source_picoseconds.reset();
  if (mask & 0x08)
    decode(d, v.server_timestamp.emplace());
  else
    v.server_timestamp.reset();
  if (mask & 0x20)
    decode(d, v.server_picoseconds.emplace());
  else
    v.server_picoseconds.reset();
}

void encode(Encoder& e, const DiagnosticInfo& v) {
  uint8_t mask = (v.symbolic_id ? 0x01 : 0) | (v.namespace_uri ? 0x02 : 0) |
                 (v.localized_text ? 0x04 : 0) | (v.locale ? 0x08 : 0) |
                 (v.additional_info ? 0x10 : 0) | (v.inner_status_code ? 0x20 : 0) |
                 (v.inner_diagnostic_info ? 0x40 : 0);
  e.write<uint8_t>(mask);
  // The wire order puts locale (0x08) before localized text (0x04); decode follows the same order.
  if (v.symbolic_id) e.write<int32_t>(*v.symbolic_id);
  if (v.namespace_uri) e.write<int32_t>(*v.namespace_uri);
  if (v.locale) e.write<int32_t>(*v.locale);
  if (v.localized_text) e.write<int32_t>(*v.localized_text);
  if (v.additional_info) encode(e, *v.additional_info);
  if (v.inner_status_code) encode(e, *v.inner_status_code);
  if (v.inner_diagnostic_info) encode(e, *v.inner_diagnostic_info);
}

void decode(Decoder& d, DiagnosticInfo& v) {
  Level level(d);
  if (!level.entered) return;
  uint8_t mask = d.read<uint8_t>();
  // Absent fields are reset, so a reused object keeps nothing from an earlier decode.
  auto optional_int = [&](uint8_t bit, std::optional<int32_t>& out) {
    if (mask & bit)
      out = d.read<int32_t>();
    else
      out.reset();
  };
  optional_int(0x01, v.symbolic_id);
  optional_int(0x02, v.namespace_uri);
  optional_int(0x08, v.locale);
  optional_int(0x04, v.localized_text);
  if (mask & 0x10)
    decode(d, v.additional_info.emplace());
  else
    v.additional_info.reset();
  if (mask & 0x20)
    decode(d, v.inner_status_code.emplace());
  else
    v.inner_status_code.reset();
  if (mask & 0x40) {
    // Each inner level claims its size before it is boxed, and the Level guard bounds how deep the
    // chain can go.
    if (!d.claim(sizeof(DiagnosticInfo))) return;
    v.inner_diagnostic_info = DiagnosticInfo{};
    decode(d, *v.inner_diagnostic_info);
  } else {
    // Assigning an empty Box clears any earlier inner info.
    v.inner_diagnostic_info = Box<DiagnosticInfo>();
  }
}

}  // namespace vellora::opcua
