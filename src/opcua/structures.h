#pragma once
// The structures of the standard's type dictionary (generated: every request, response and data
// structure, e.g. ReadRequest, BrowseResponse, EndpointDescription, AnonymousIdentityToken), each
// with `kTypeId`, `kBinaryEncodingId`, `kName` and an encode/decode pair; plus the table that maps
// an ExtensionObject's encoding id to its structure, and helpers for service messages.
#include <memory>
#include <span>
#include <string_view>

#include "opcua/binary.h"
#include "opcua/generated_structures.h"
#include "opcua/node_ids.h"

namespace vellora::opcua {

// One field of a structure as its data type's definition names it.
struct StructureFieldInfo {
  std::string_view name;  // "ProductUri", as in the definition
  uint32_t data_type;     // namespace 0: a built-in type, an enumeration or a structure
  int32_t value_rank;     // -1 for a scalar, 1 for an array
  uint8_t travels_as;     // for an enumeration the built-in type on the wire, else 0
};

struct StructureCodec {
  std::string_view name;
  uint32_t type_id;                                   // namespace 0
  uint32_t binary_encoding_id;                        // namespace 0
  std::shared_ptr<const void> (*decode)(Decoder& d);  // nullptr when decoding failed
  void (*encode)(Encoder& e, const void* value);
  bool (*equal)(const void* a, const void* b);
  std::span<const StructureFieldInfo> fields;  // in the order of the wire
};

// nullptr when the id is not the binary encoding (or data type) of a structure of the standard.
const StructureCodec* find_structure_by_encoding_id(const NodeId& encoding_id);
const StructureCodec* find_structure_by_type_id(const NodeId& type_id);
std::span<const StructureCodec> structure_codecs();

namespace detail {
template <class T>
constexpr StructureCodec structure_codec_entry(std::span<const StructureFieldInfo> fields) {
  return StructureCodec{T::kName,
                        T::kTypeId,
                        T::kBinaryEncodingId,
                        [](Decoder& d) -> std::shared_ptr<const void> {
                          if (!d.claim(sizeof(T))) return nullptr;
                          auto p = std::make_shared<T>();
                          decode(d, *p);
                          if (!d.ok()) return nullptr;
                          return p;
                        },
                        [](Encoder& e, const void* v) { encode(e, *static_cast<const T*>(v)); },
                        [](const void* a, const void* b) {
                          return *static_cast<const T*>(a) == *static_cast<const T*>(b);
                        },
                        fields};
}
}  // namespace detail

// An ExtensionObject holding `value` decoded (no body bytes); encoding writes it as a binary body.
template <class T>
ExtensionObject make_extension_object(T value) {
  ExtensionObject eo;
  eo.encoding_id = NodeId(T::kBinaryEncodingId);
  eo.body_kind = ExtensionObject::Body::ByteString;
  eo.decoded_type = find_structure_by_type_id(NodeId(T::kTypeId));
  eo.decoded_value = std::make_shared<const T>(std::move(value));
  return eo;
}

// A service message on the wire: the NodeId of the body's binary encoding, then the body.
template <class T>
void encode_message(Encoder& e, const T& message) {
  encode(e, NodeId(T::kBinaryEncodingId));
  encode(e, message);
}

// Decodes a service message into an ExtensionObject: decoded when the encoding id is known, else
// the rest of `data` kept as the raw body. Fails only when the input is malformed.
UaResult<ExtensionObject> decode_message(std::span<const uint8_t> data,
                                         const DecodeLimits& limits = {});

namespace detail {
template <class T>
UaResult<T> decode_response_with(Decoder& d) {
  NodeId type;
  decode(d, type);
  if (!d.ok()) return d.error();
  if (type.is_ns0(T::kBinaryEncodingId)) {
    T v{};
    decode(d, v);
    if (!d.ok()) return d.error();
    return v;
  }
  if (type.is_ns0(ServiceFault::kBinaryEncodingId)) {
    ServiceFault fault;
    decode(d, fault);
    if (!d.ok()) return d.error();
    StatusCode sc = fault.response_header.service_result;
    return UaError{sc.is_bad() ? sc : status::BadUnknownResponse,
                   "the server answered with a fault", true};
  }
  return UaError{status::BadUnknownResponse, std::string("expected ") + std::string(T::kName)};
}
}  // namespace detail

// Decodes a response message that must be a T. A ServiceFault becomes an error with its service
// result; any other message type is BadUnknownResponse. With `shared`, the message also decodes
// within what is left of that budget and is charged to it; a message that does not fit fails with
// the budget's error.
template <class T>
UaResult<T> decode_response(std::span<const uint8_t> data, const DecodeLimits& limits = {},
                            AnswerBudget* shared = nullptr) {
  if (shared == nullptr) {
    Decoder d(data, limits);
    return detail::decode_response_with<T>(d);
  }
  if (shared->exceeded()) return shared->error();
  Decoder d(data, limits, *shared);
  UaResult<T> out = detail::decode_response_with<T>(d);
  if (!d.settle()) return shared->error();
  return out;
}

}  // namespace vellora::opcua
