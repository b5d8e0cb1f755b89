#pragma once
// The OPC UA binary encoding. `Encoder` appends to a byte vector; `Decoder` is a bounded cursor
// over any span of bytes (a whole message or a body at an offset) that never reads past its end.
//
// Both keep the first failure and turn every later call into a no-op, so a sequence of field reads
// needs one check at the end: `decode(d, x.a); decode(d, x.b); if (!d.ok()) ...`. A failed decode
// leaves the outputs in a valid but unspecified state. Failures are status codes:
// BadDecodingError for malformed or truncated input, BadEncodingLimitsExceeded for input beyond
// the limits (lengths, nesting depth), BadEncodingError for a value that cannot be written.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "opcua/error.h"
#include "opcua/types.h"

namespace vellora::opcua {

static_assert(std::endian::native == std::endian::little,
              "the codec copies little-endian wire values directly");

namespace detail {
// One element of a Variant array of a built-in type at its smallest wire form: the memory it takes
// decoded (the element and the value it boxes) and its bytes on the wire.
struct ElementCost {
  size_t decoded;
  size_t wire;
};
inline constexpr size_t kElement = sizeof(Variant);
inline constexpr ElementCost kElementCosts[] = {
    {kElement, 1},                                // Boolean, SByte, Byte; a null Variant
    {kElement, 2},                                // Int16, UInt16
    {kElement, 4},                                // Int32, UInt32, Float, StatusCode; null strings
    {kElement, 8},                                // Int64, UInt64, Double, DateTime
    {kElement, 16},                               // Guid
    {kElement + sizeof(NodeId), 2},               // two-byte form
    {kElement + sizeof(ExpandedNodeId), 2},       // two-byte form, no URI, no server
    {kElement + sizeof(QualifiedName), 6},        // index and a null name
    {kElement + sizeof(LocalizedText), 1},        // empty mask
    {kElement + sizeof(ExtensionObject), 3},      // two-byte id, no body
    {kElement + sizeof(DataValue), 1},            // empty mask
    {kElement + sizeof(DiagnosticInfo), 1},       // empty mask
    {kElement + sizeof(UnassignedTypeValue), 4},  // reserved type ids: a null byte string
};
constexpr uint32_t densest_decoding() {
  size_t worst = 0;
  for (const ElementCost& c : kElementCosts)
    worst = std::max(worst, (c.decoded + c.wire - 1) / c.wire);
  return static_cast<uint32_t>(worst);
}
}  // namespace detail

// Bytes of memory per wire byte that the densest honest encoding of any built-in type takes once
// decoded: the default rate of the budget.
inline constexpr uint32_t kDecodedBytesPerWireByte = detail::densest_decoding();

struct DecodeLimits {
  uint32_t max_string_length = 16u << 20;       // bytes of a String or XmlElement
  uint32_t max_byte_string_length = 64u << 20;  // bytes of a ByteString
  uint32_t max_array_length = 16u << 20;        // elements of any array
  // Nesting of Variant, DataValue, DiagnosticInfo and ExtensionObject (a structure inside an
  // ExtensionObject counts as one level). The standard asks decoders to support at least 100.
  uint32_t max_depth = 100;
  // Decode the bodies of ExtensionObjects whose encoding id names a structure of the standard.
  bool decode_known_structures = true;
  // Memory that decoding one message may claim (elements of arrays, string bytes, boxed and
  // decoded values): this many bytes per byte on the wire, at least kMinDecodeBudget, never more
  // than max_decoded_bytes. The default is what the densest honest encoding takes, so an honest
  // answer never runs into it below the absolute cap; input that claims more than its bytes can
  // carry (a count beyond the elements that follow, elements that take no bytes) does.
  uint32_t decoded_bytes_per_wire_byte = kDecodedBytesPerWireByte;
  std::size_t max_decoded_bytes = std::size_t{256} << 20;
  // Memory that the decoded answers of all the calls of one command (or one poll cycle) may claim
  // together: the cap of its AnswerBudget.
  std::size_t max_answer_bytes = std::size_t{256} << 20;
};

// What one command may hold of the answers of all its calls together (a browse and its pages, a
// Read the server's limits cut into many calls), decoded, and of the answer it builds from them.
// Each message decodes within what is left as well as within its own budget, so that the command
// stops at the message that would take it past the cap rather than after all of them. One task
// uses it at a time: the calls of a command follow one another.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t cap) : cap_(cap), left_(cap) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  std::size_t cap() const { return cap_; }
  std::size_t left() const { return left_; }
  // A message did not fit: the command fails with error() or text().
  bool exceeded() const { return exceeded_; }
  void spend(std::size_t bytes) {
    if (bytes > left_) return exceed();
    left_ -= bytes;
  }
  void exceed() {
    left_ = 0;
    exceeded_ = true;
  }
  // "the answer is larger than {cap} MiB"
  std::string text() const;
  UaError error() const { return UaError{status::BadEncodingLimitsExceeded, text()}; }

 private:
  std::size_t cap_;
  std::size_t left_;
  bool exceeded_ = false;
};

// The budget of even the smallest message: far above what an ordinary answer of that size takes,
// so the rate alone decides for every honest answer.
inline constexpr std::size_t kMinDecodeBudget = std::size_t{1} << 20;

class Decoder {
 public:
  // A message of its own, with its own memory budget.
  explicit Decoder(std::span<const uint8_t> data, const DecodeLimits& limits = {},
                   uint32_t depth = 0);
  // A message of its own whose budget is also bounded by what is left of `shared`; settle()
  // charges it afterwards.
  Decoder(std::span<const uint8_t> data, const DecodeLimits& limits, AnswerBudget& shared);
  // Bytes nested inside what `outer` reads (an ExtensionObject's body): the same limits, depth
  // and memory budget.
  Decoder(std::span<const uint8_t> data, Decoder& outer)
      : data_(data.data()),
        size_(data.size()),
        depth_(outer.depth_),
        limits_(outer.limits_),
        budget_(outer.budget_) {}
  // A copy would share or lose the budget; decoders are made, never copied.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool ok() const { return status_ == 0; }
  StatusCode status() const { return StatusCode(status_); }
  // The failure as an error value: its status and what failed at which byte.
  UaError error() const;
  // Bytes consumed so far (after a failure: the offset where it happened).
  size_t position() const { return ok() ? pos_ : fail_pos_; }
  size_t remaining() const { return size_ - pos_; }
  std::span<const uint8_t> rest() const { return {data_ + pos_, size_ - pos_}; }
  const DecodeLimits& limits() const { return limits_; }
  uint32_t depth() const { return depth_; }

  // Records the first failure; afterwards nothing more is read.
  [[gnu::cold, gnu::noinline]] void fail(StatusCode status, const char* what) {
    if (status_ != 0) return;
    status_ = status.value;
    what_ = what;
    fail_pos_ = pos_;
    pos_ = size_;
  }

  // The next n bytes, or nullptr (and a failure) when fewer remain.
  const uint8_t* take(size_t n) {
    if (size_ - pos_ < n) [[unlikely]] {
      fail(status::BadDecodingError, "unexpected end of data");
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  // A fixed-size little-endian value; 0 after a failure.
  template <class T>
  T read() {
    static_assert(std::is_arithmetic_v<T>);
    T v{};
    if (const uint8_t* p = take(sizeof(T))) std::memcpy(&v, p, sizeof(T));
    return v;
  }

  // Claims `bytes` of the message's memory budget before they are allocated; false (and a
  // failure) when the budget cannot cover them.
  bool claim(size_t bytes) {
    if (bytes > *budget_) [[unlikely]] {
      out_of_budget_ = ok();
      fail(status::BadEncodingLimitsExceeded, "decoded message larger than its memory budget");
      return false;
    }
    *budget_ -= bytes;
    return true;
  }
  // What is left of the budget.
  size_t budget_left() const { return *budget_; }
  // For a decoder made with a shared budget, once the message is decoded: charges what it claimed
  // when it decoded, or marks the shared budget exceeded when its own failure was running out of
  // what the shared one had left. True when the shared budget has not been exceeded.
  bool settle();

  // Enters one nesting level; false (and a failure) beyond the depth limit. Pair with leave().
  bool enter() {
    if (depth_ >= limits_.max_depth) {
      fail(status::BadEncodingLimitsExceeded, "nesting too deep");
      return false;
    }
    ++depth_;
    return true;
  }
  void leave() { --depth_; }

  // The Int32 length before an array: -1 for a null array, else 0..max_array_length.
  int32_t read_array_length();
  // The Int32 length before a String/ByteString: -1 for null, else 0..max.
  int32_t read_string_length(uint32_t max);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t fail_pos_ = 0;
  uint32_t depth_;
  uint32_t status_ = 0;
  const char* what_ = nullptr;
  DecodeLimits limits_;
  size_t own_budget_ = 0;
  size_t* budget_ = &own_budget_;
  bool out_of_budget_ = false;
  AnswerBudget* shared_ = nullptr;
  size_t granted_ = 0;            // own_budget_ at the start, with a shared budget
  bool bound_by_shared_ = false;  // the shared budget, not the message's own, set the bound
};

class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

  bool ok() const { return status_ == 0; }
  StatusCode status() const { return StatusCode(status_); }
  UaError error() const;
  [[gnu::cold, gnu::noinline]] void fail(StatusCode status, const char* what) {
    if (status_ != 0) return;
    status_ = status.value;
    what_ = what;
  }

  size_t size() const { return out_.size(); }
  std::vector<uint8_t>& buffer() { return out_; }

  void write_bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  template <class T>
  void write(T v) {
    static_assert(std::is_arithmetic_v<T>);
    if constexpr (sizeof(T) == 1) {
      // One-byte fields (masks, flags, short node ids) are the most frequent: an inline store into
      // room made beforehand instead of a call into the vector's general insert. (Wider fields
      // stay one insert: byte-wise stores would chain through the vector's end pointer.)
      make_room(1);
      out_.push_back(static_cast<uint8_t>(v));
    } else {
      uint8_t b[sizeof(T)];
      std::memcpy(b, &v, sizeof(T));
      out_.insert(out_.end(), b, b + sizeof(T));
    }
  }
  // Writes an Int32 placeholder for a length and returns its offset; end_length() fills in the
  // number of bytes written after it.
  size_t begin_length() {
    size_t at = out_.size();
    write<int32_t>(0);
    return at;
  }
  void end_length(size_t at);

 private:
  // Room is made ahead in doubling steps, so the stores never reallocate.
  [[gnu::always_inline]] void make_room(size_t n) {
    if (out_.capacity() - out_.size() < n) [[unlikely]]
      grow(n);
  }
  [[gnu::noinline]] void grow(size_t n);

  std::vector<uint8_t>& out_;
  uint32_t status_ = 0;
  const char* what_ = nullptr;
};

// --- encode/decode for the built-in types. Every type of the stack has this pair of overloads. ---

inline void encode(Encoder& e, Boolean v) { e.write<uint8_t>(v ? 1 : 0); }
inline void decode(Decoder& d, Boolean& v) { v = d.read<uint8_t>() != 0; }

#define VELLORA_OPCUA_FIXED(T)                           \
  inline void encode(Encoder& e, T v) { e.write<T>(v); } \
  inline void decode(Decoder& d, T& v) { v = d.read<T>(); }
VELLORA_OPCUA_FIXED(SByte)
VELLORA_OPCUA_FIXED(Byte)
VELLORA_OPCUA_FIXED(Int16)
VELLORA_OPCUA_FIXED(UInt16)
VELLORA_OPCUA_FIXED(Int32)
VELLORA_OPCUA_FIXED(UInt32)
VELLORA_OPCUA_FIXED(Int64)
VELLORA_OPCUA_FIXED(UInt64)
VELLORA_OPCUA_FIXED(Float)
VELLORA_OPCUA_FIXED(Double)
#undef VELLORA_OPCUA_FIXED

inline void encode(Encoder& e, DateTime v) { e.write<int64_t>(v.ticks); }
inline void decode(Decoder& d, DateTime& v) { v.ticks = d.read<int64_t>(); }
inline void encode(Encoder& e, StatusCode v) { e.write<uint32_t>(v.value); }
inline void decode(Decoder& d, StatusCode& v) { v.value = d.read<uint32_t>(); }

// Enumerations travel as their underlying integer.
template <class E>
requires std::is_enum_v<E>
void encode(Encoder& e, E v) { e.write(static_cast<std::underlying_type_t<E>>(v)); }
template <class E>
requires std::is_enum_v<E>
void decode(Decoder& d, E& v) { v = static_cast<E>(d.read<std::underlying_type_t<E>>()); }

void encode(Encoder& e, const String& v);
void decode(Decoder& d, String& v);
void encode(Encoder& e, const ByteString& v);
void decode(Decoder& d, ByteString& v);
void encode(Encoder& e, const XmlElement& v);
void decode(Decoder& d, XmlElement& v);
void encode(Encoder& e, const Guid& v);
void decode(Decoder& d, Guid& v);
// A numeric id is written in its shortest wire form (two-byte, four-byte or numeric); every form
// is accepted when decoding.
void encode(Encoder& e, const NodeId& v);
void decode(Decoder& d, NodeId& v);
void encode(Encoder& e, const ExpandedNodeId& v);
void decode(Decoder& d, ExpandedNodeId& v);
void encode(Encoder& e, const QualifiedName& v);
void decode(Decoder& d, QualifiedName& v);
void encode(Encoder& e, const LocalizedText& v);
void decode(Decoder& d, LocalizedText& v);
void encode(Encoder& e, const ExtensionObject& v);
void decode(Decoder& d, ExtensionObject& v);
// An ExtensionObject whose body stays as received, whatever its encoding id names: for the
// additional headers of requests and responses, which this stack never reads.
void decode_raw(Decoder& d, ExtensionObject& v);
void encode(Encoder& e, const Variant& v);
void decode(Decoder& d, Variant& v);
void encode(Encoder& e, const DataValue& v);
void decode(Decoder& d, DataValue& v);
void encode(Encoder& e, const DiagnosticInfo& v);
void decode(Decoder& d, DiagnosticInfo& v);

// Arrays: an Int32 count (-1 for null) and the elements. A null array decodes as empty; an empty
// vector encodes as the count 0.
template <class T>
void encode(Encoder& e, const std::vector<T>& v) {
  if (v.size() > static_cast<size_t>(INT32_MAX)) {
    e.fail(status::BadEncodingLimitsExceeded, "array too long to encode");
    return;
  }
  e.write<int32_t>(static_cast<int32_t>(v.size()));
  if constexpr (std::is_same_v<T, bool>) {
    for (bool x : v) encode(e, x);
  } else {
    for (const T& x : v) encode(e, x);
  }
}
template <class T>
void decode(Decoder& d, std::vector<T>& v) {
  v.clear();
  int32_t n = d.read_array_length();
  if (n <= 0) return;
  // Every element takes at least one byte, except elements of empty structures, so the remaining
  // input bounds the elements a hostile length can claim, and the budget their memory.
  const size_t reserved = std::min<size_t>(static_cast<size_t>(n), d.remaining());
  if (!d.claim(reserved * sizeof(T))) return;
  v.reserve(reserved);
  for (int32_t i = 0; i < n && d.ok(); ++i) {
    // Elements that take no bytes on the wire (empty structures) are paid for one by one.
    if (static_cast<size_t>(i) >= reserved && !d.claim(sizeof(T))) break;
    if constexpr (std::is_same_v<T, bool>) {
      bool x = false;
      decode(d, x);
      v.push_back(x);
    } else {
      decode(d, v.emplace_back());
    }
  }
  if (!d.ok()) v.clear();
}

// Decodes one value of type T from the whole of `data` (trailing bytes are allowed and ignored).
template <class T>
UaResult<T> decode_value(std::span<const uint8_t> data, const DecodeLimits& limits = {}) {
  Decoder d(data, limits);
  T v{};
  decode(d, v);
  if (!d.ok()) return d.error();
  return v;
}

template <class T>
UaResult<std::vector<uint8_t>> encode_value(const T& v) {
  std::vector<uint8_t> out;
  Encoder e(out);
  encode(e, v);
  if (!e.ok()) return e.error();
  return out;
}

}  // namespace vellora::opcua
