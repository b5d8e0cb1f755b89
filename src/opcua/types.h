#pragma once
// The built-in types of OPC UA as plain C++ values. Null and empty are different values wherever
// the wire can tell them apart (strings, byte strings, the texts inside names and localized texts),
// so a server's answer survives decoding and re-encoding unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vellora::opcua {

// Built-in type ids as written in a Variant's encoding mask.
enum class BuiltinType : uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};

using Boolean = bool;
using SByte = int8_t;
using Byte = uint8_t;
using Int16 = int16_t;
using UInt16 = uint16_t;
using Int32 = int32_t;
using UInt32 = uint32_t;
using Int64 = int64_t;
using UInt64 = uint64_t;
using Float = float;
using Double = double;

// A copyable owning pointer: gives recursive types (a Variant inside a Variant) value semantics.
// It may be empty; copies are deep.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T value) : p_(new T(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Box& operator=(const Box& o) {
    if (this != &o) {
      T* copy = o.p_ ? new T(*o.p_) : nullptr;
      delete p_;
      p_ = copy;
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      delete p_;
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Box() { delete p_; }

  explicit operator bool() const { return p_ != nullptr; }
  T* get() { return p_; }
  const T* get() const { return p_; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  T* p_ = nullptr;
};

// UTF-8 text that may be null. A default-constructed String is null; String("") is empty.
class String {
 public:
  String() = default;
  String(std::string s) : s_(std::move(s)), null_(false) {}
  String(std::string_view s) : s_(s), null_(false) {}
  String(const char* s) : s_(s), null_(false) {}

  static String null() { return String(); }
  bool is_null() const { return null_; }
  bool empty() const { return s_.empty(); }  // true for null as well
  size_t size() const { return s_.size(); }
  const std::string& str() const { return s_; }  // empty for null
  std::string_view view() const { return s_; }
  const char* data() const { return s_.data(); }
  void assign(const char* data, size_t n) {
    s_.assign(data, n);
    null_ = false;
  }
  void set_null() {
    s_.clear();
    null_ = true;
  }
  friend bool operator==(const String& a, const String& b) {
    return a.null_ == b.null_ && a.s_ == b.s_;
  }

 private:
  std::string s_;
  bool null_ = true;
};

// Octets that may be null. A default-constructed ByteString is null; ByteString{{}} is empty.
class ByteString {
 public:
  ByteString() = default;
  ByteString(std::vector<uint8_t> bytes) : b_(std::move(bytes)), null_(false) {}
  ByteString(const uint8_t* data, size_t n) : b_(data, data + n), null_(false) {}
  static ByteString null() { return ByteString(); }
  static ByteString empty_value() { return ByteString(std::vector<uint8_t>{}); }
  static ByteString from_text(std::string_view s) {
    return ByteString(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  bool is_null() const { return null_; }
  bool empty() const { return b_.empty(); }  // true for null as well
  size_t size() const { return b_.size(); }
  const uint8_t* data() const { return b_.data(); }
  const std::vector<uint8_t>& bytes() const { return b_; }  // empty for null
  std::vector<uint8_t>& mutable_bytes() {
    null_ = false;
    return b_;
  }
  void assign(const uint8_t* data, size_t n) {
    b_.assign(data, data + n);
    null_ = false;
  }
  void set_null() {
    b_.clear();
    null_ = true;
  }
  friend bool operator==(const ByteString& a, const ByteString& b) {
    return a.null_ == b.null_ && a.b_ == b.b_;
  }

 private:
  std::vector<uint8_t> b_;
  bool null_ = true;
};

// An XML element carried as UTF-8 text; kept apart from String so a Variant knows which it holds.
struct XmlElement {
  String text{};
  friend bool operator==(const XmlElement&, const XmlElement&) = default;
};

// Instants as the wire carries them: 100-nanosecond ticks since 1601-01-01 00:00:00 UTC.
struct DateTime {
  int64_t ticks = 0;
  static constexpr int64_t kUnixEpochTicks = 116444736000000000;  // 1970-01-01 in ticks
  static DateTime now();
  static constexpr DateTime from_unix_microseconds(int64_t us) {
    return DateTime{kUnixEpochTicks + us * 10};
  }
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

struct StatusCode {
  uint32_t value = 0;
  constexpr StatusCode() = default;
  constexpr explicit StatusCode(uint32_t v) : value(v) {}
  constexpr bool is_good() const { return (value & 0xC0000000u) == 0; }
  constexpr bool is_uncertain() const { return (value & 0xC0000000u) == 0x40000000u; }
  constexpr bool is_bad() const { return (value & 0x80000000u) != 0; }
  // The code without its flag bits (the part that names the condition).
  constexpr StatusCode code() const { return StatusCode(value & 0xFFFF0000u); }
  friend constexpr bool operator==(StatusCode, StatusCode) = default;
};

enum class NodeIdType : uint8_t { Numeric = 0, String = 1, Guid = 2, ByteString = 3 };

struct NodeId {
  uint16_t namespace_index = 0;
  std::variant<uint32_t, String, Guid, ByteString> identifier;  // index matches NodeIdType

  NodeId() = default;
  explicit NodeId(uint32_t id) : identifier(id) {}
  NodeId(uint16_t ns, uint32_t id) : namespace_index(ns), identifier(id) {}
  NodeId(uint16_t ns, String id) : namespace_index(ns), identifier(std::move(id)) {}
  NodeId(uint16_t ns, const char* id) : namespace_index(ns), identifier(String(id)) {}
  NodeId(uint16_t ns, Guid id) : namespace_index(ns), identifier(id) {}
  NodeId(uint16_t ns, ByteString id) : namespace_index(ns), identifier(std::move(id)) {}

  NodeIdType type() const { return static_cast<NodeIdType>(identifier.index()); }
  bool is_numeric() const { return identifier.index() == 0; }
  uint32_t numeric() const { return is_numeric() ? std::get<0>(identifier) : 0; }
  const String* string_id() const { return std::get_if<String>(&identifier); }
  const Guid* guid_id() const { return std::get_if<Guid>(&identifier); }
  const ByteString* byte_string_id() const { return std::get_if<ByteString>(&identifier); }
  // True for a namespace-0 numeric id equal to `id`: the ids of the standard's own nodes.
  bool is_ns0(uint32_t id) const { return namespace_index == 0 && is_numeric() && numeric() == id; }
  // The null NodeId: namespace 0 with a numeric 0, an empty or null string, a zero Guid or an empty
  // or null byte string.
  bool is_null() const;
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

struct NodeIdHash {
  size_t operator()(const NodeId& id) const;
};

struct ExpandedNodeId {
  NodeId node_id{};
  String namespace_uri{};  // null when not given
  uint32_t server_index = 0;
  friend bool operator==(const ExpandedNodeId&, const ExpandedNodeId&) = default;
};

struct QualifiedName {
  uint16_t namespace_index = 0;
  String name{};
  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

// Locale and text are each absent on the wire when null.
struct LocalizedText {
  String locale{};
  String text{};
  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

struct StructureCodec;  // the table entry of a structure the stack can decode (structures.h)

// A structure value of any type. `encoding_id` is the id on the wire (the encoding of the body);
// `body` keeps the body bytes exactly as received, so a value of a type the stack does not know
// passes through unchanged. When the stack knows the type it also decodes the body: then
// `decoded_type` names it and `get<T>()` gives the value. A value built locally
// (make_extension_object in structures.h) has a decoded value and no body bytes; encoding writes
// the decoded value.
struct ExtensionObject {
  enum class Body : uint8_t { None = 0, ByteString = 1, Xml = 2 };
  NodeId encoding_id{};
  Body body_kind = Body::None;
  ByteString body{};
  const StructureCodec* decoded_type = nullptr;
  std::shared_ptr<const void> decoded_value{};

  bool has_body() const { return body_kind != Body::None; }
  bool is_decoded() const { return decoded_type != nullptr && decoded_value != nullptr; }
  // The data type of a decoded body (namespace 0); the null NodeId when undecoded.
  NodeId data_type_id() const;
  template <class T>
  const T* get() const {
    if (!is_decoded() || !data_type_id().is_ns0(T::kTypeId)) return nullptr;
    return static_cast<const T*>(decoded_value.get());
  }
  friend bool operator==(const ExtensionObject& a, const ExtensionObject& b);
};

struct DataValue;
struct DiagnosticInfo;
class Variant;

// Built-in type ids 26 to 31 are reserved for future types; a decoder passes them on as byte
// strings.
struct UnassignedTypeValue {
  uint8_t type_id = 26;
  ByteString bytes{};
  friend bool operator==(const UnassignedTypeValue&, const UnassignedTypeValue&) = default;
};

struct VariantArray;

// The union of the built-in types: empty, one scalar, or an array (with optional dimensions).
// The storage index equals the built-in type id for scalars 0..25, so visitors can switch on it.
class Variant {
 public:
  using Storage =
      std::variant<std::monostate, Boolean, SByte, Byte, Int16, UInt16, Int32, UInt32, Int64,
                   UInt64, Float, Double, String, DateTime, Guid, ByteString, XmlElement,
                   Box<NodeId>, Box<ExpandedNodeId>, StatusCode, Box<QualifiedName>,
                   Box<LocalizedText>, Box<ExtensionObject>, Box<DataValue>, Box<Variant>,
                   Box<DiagnosticInfo>, Box<UnassignedTypeValue>, Box<VariantArray>>;
  static constexpr size_t kUnassignedIndex = 26;
  static constexpr size_t kArrayIndex = 27;

  Variant() = default;
  Variant(const Variant&);
  Variant(Variant&&) noexcept;
  Variant& operator=(const Variant&);
  Variant& operator=(Variant&&) noexcept;
  ~Variant();

  // Scalars of exactly the built-in C++ types (no silent int -> double conversions).
  Variant(Boolean v) : s_(std::in_place_index<1>, v) {}
  Variant(SByte v) : s_(std::in_place_index<2>, v) {}
  Variant(Byte v) : s_(std::in_place_index<3>, v) {}
  Variant(Int16 v) : s_(std::in_place_index<4>, v) {}
  Variant(UInt16 v) : s_(std::in_place_index<5>, v) {}
  Variant(Int32 v) : s_(std::in_place_index<6>, v) {}
  Variant(UInt32 v) : s_(std::in_place_index<7>, v) {}
  Variant(Int64 v) : s_(std::in_place_index<8>, v) {}
  Variant(UInt64 v) : s_(std::in_place_index<9>, v) {}
  Variant(Float v) : s_(std::in_place_index<10>, v) {}
  Variant(Double v) : s_(std::in_place_index<11>, v) {}
  Variant(String v) : s_(std::in_place_index<12>, std::move(v)) {}
  Variant(const char* v) : s_(std::in_place_index<12>, String(v)) {}
  Variant(std::string v) : s_(std::in_place_index<12>, String(std::move(v))) {}
  Variant(DateTime v) : s_(std::in_place_index<13>, v) {}
  Variant(Guid v) : s_(std::in_place_index<14>, v) {}
  Variant(ByteString v) : s_(std::in_place_index<15>, std::move(v)) {}
  Variant(XmlElement v) : s_(std::in_place_index<16>, std::move(v)) {}
  Variant(NodeId v);
  Variant(ExpandedNodeId v);
  Variant(StatusCode v) : s_(std::in_place_index<19>, v) {}
  Variant(QualifiedName v);
  Variant(LocalizedText v);
  Variant(ExtensionObject v);
  Variant(DataValue v);
  Variant(DiagnosticInfo v);
  Variant(UnassignedTypeValue v);
  // A Variant whose value is another Variant (only meaningful as an array element or nested value).
  static Variant nested(Variant inner);
  // An array of `element_type`; every element must be a scalar of that type (any Variant when the
  // element type is Variant). `dimensions` is empty for a one-dimensional array.
  static Variant array(BuiltinType element_type, std::vector<Variant> elements,
                       std::vector<int32_t> dimensions = {});
  template <class T>
  static Variant array_of(const std::vector<T>& values, std::vector<int32_t> dimensions = {});

  bool is_empty() const { return s_.index() == 0; }
  bool is_array() const { return s_.index() == kArrayIndex; }
  bool is_scalar() const { return !is_empty() && !is_array(); }
  // The scalar's type id, or an array's element type id; 0 when empty. 26..31 for reserved ids.
  uint8_t type_id() const;
  BuiltinType type() const { return static_cast<BuiltinType>(type_id() <= 25 ? type_id() : 15); }

  template <class T>
  const T* get_if() const;
  const VariantArray* array() const;
  VariantArray* mutable_array();
  const Storage& storage() const { return s_; }
  Storage& storage() { return s_; }

  friend bool operator==(const Variant& a, const Variant& b);

 private:
  Storage s_;
};

struct VariantArray {
  uint8_t element_type = 0;  // built-in type id of every element (24 for arrays of Variants)
  std::vector<Variant> elements{};
  std::vector<int32_t> dimensions{};  // empty: one dimension of elements.size()
  friend bool operator==(const VariantArray&, const VariantArray&) = default;
};

// A value with its quality and time stamps; each member is present only when the wire carries it.
struct DataValue {
  std::optional<Variant> value{};
  std::optional<StatusCode> status{};
  std::optional<DateTime> source_timestamp{};
  std::optional<uint16_t> source_picoseconds{};
  std::optional<DateTime> server_timestamp{};
  std::optional<uint16_t> server_picoseconds{};
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

// Indexes into the string table of the response header, plus optional detail and an inner chain.
struct DiagnosticInfo {
  std::optional<int32_t> symbolic_id{};
  std::optional<int32_t> namespace_uri{};
  std::optional<int32_t> locale{};
  std::optional<int32_t> localized_text{};
  std::optional<String> additional_info{};
  std::optional<StatusCode> inner_status_code{};
  Box<DiagnosticInfo> inner_diagnostic_info{};  // empty when absent
  friend bool operator==(const DiagnosticInfo&, const DiagnosticInfo&) = default;
};

// --- Variant members that need the complete types above. ---

inline Variant::Variant(const Variant&) = default;
inline Variant::Variant(Variant&&) noexcept = default;
inline Variant& Variant::operator=(const Variant&) = default;
inline Variant& Variant::operator=(Variant&&) noexcept = default;
inline Variant::~Variant() = default;
inline Variant::Variant(NodeId v) : s_(std::in_place_index<17>, std::move(v)) {}
inline Variant::Variant(ExpandedNodeId v) : s_(std::in_place_index<18>, std::move(v)) {}
inline Variant::Variant(QualifiedName v) : s_(std::in_place_index<20>, std::move(v)) {}
inline Variant::Variant(LocalizedText v) : s_(std::in_place_index<21>, std::move(v)) {}
inline Variant::Variant(ExtensionObject v) : s_(std::in_place_index<22>, std::move(v)) {}
inline Variant::Variant(DataValue v) : s_(std::in_place_index<23>, std::move(v)) {}
inline Variant::Variant(DiagnosticInfo v) : s_(std::in_place_index<25>, std::move(v)) {}
inline Variant::Variant(UnassignedTypeValue v)
    : s_(std::in_place_index<kUnassignedIndex>, std::move(v)) {}
inline Variant Variant::nested(Variant inner) {
  Variant v;
  v.s_.emplace<24>(std::move(inner));
  return v;
}
inline Variant Variant::array(BuiltinType element_type, std::vector<Variant> elements,
                              std::vector<int32_t> dimensions) {
  Variant v;
  v.s_.emplace<kArrayIndex>(
      VariantArray{static_cast<uint8_t>(element_type), std::move(elements), std::move(dimensions)});
  return v;
}
inline uint8_t Variant::type_id() const {
  size_t i = s_.index();
  if (i <= 25) return static_cast<uint8_t>(i);
  if (i == kUnassignedIndex) return std::get<kUnassignedIndex>(s_)->type_id;
  return std::get<kArrayIndex>(s_)->element_type;
}
inline const VariantArray* Variant::array() const {
  auto* b = std::get_if<kArrayIndex>(&s_);
  return b ? b->get() : nullptr;
}
inline VariantArray* Variant::mutable_array() {
  auto* b = std::get_if<kArrayIndex>(&s_);
  return b ? b->get() : nullptr;
}
template <class T>
const T* Variant::get_if() const {
  if constexpr (std::is_same_v<T, NodeId> || std::is_same_v<T, ExpandedNodeId> ||
                std::is_same_v<T, QualifiedName> || std::is_same_v<T, LocalizedText> ||
                std::is_same_v<T, ExtensionObject> || std::is_same_v<T, DataValue> ||
                std::is_same_v<T, Variant> || std::is_same_v<T, DiagnosticInfo> ||
                std::is_same_v<T, UnassignedTypeValue>) {
    auto* b = std::get_if<Box<T>>(&s_);
    return b ? b->get() : nullptr;
  } else {
    return std::get_if<T>(&s_);
  }
}
template <class T>
Variant Variant::array_of(const std::vector<T>& values, std::vector<int32_t> dimensions) {
  std::vector<Variant> elements;
  elements.reserve(values.size());
  for (const auto& x : values) elements.emplace_back(x);
  uint8_t type = Variant(T{}).type_id();
  Variant v;
  v.s_.emplace<kArrayIndex>(VariantArray{type, std::move(elements), std::move(dimensions)});
  return v;
}
inline bool operator==(const Variant& a, const Variant& b) { return a.s_ == b.s_; }

}  // namespace vellora::opcua
