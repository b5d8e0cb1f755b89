/*
 * Implements the out-of-line members of the built-in value types: the current DateTime, the null
 * test and hash of NodeId, and the data type and equality of ExtensionObject.
 */
#include "opcua/types.h"

#include <chrono>
#include <functional>

#include "opcua/structures.h"

namespace vellora::opcua {

DateTime DateTime::now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The system clock counts from the Unix epoch; from_unix_microseconds adds the 1970 offset in
  // 100-ns ticks, so sub-microsecond precision is dropped.
  return from_unix_microseconds(
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

bool NodeId::is_null() const {
  // A non-zero namespace never makes a null id, whatever the identifier holds.
  if (namespace_index != 0) return false;
  switch (identifier.index()) {
    case 0:
      return std::get<0>(identifier) == 0;
    case 1:
      return std::get<1>(identifier).empty();
    case 2:
      return std::get<2>(identifier) == Guid{};
    default:
      return std::get<3>(identifier).empty();
  }
}

size_t NodeIdHash::operator()(const NodeId& id) const {
  // The namespace and the variant index seed the hash, so the same identifier under another
  // namespace or kind starts from a different value.
  size_t h = std::hash<uint32_t>()(id.namespace_index) * 31 + id.identifier.index();
  switch (id.identifier.index()) {
    case 0:
      return h * 1000003u ^ std::hash<uint32_t>()(std::get<0>(id.identifier));
    case 1:
      return h * 1000003u ^ std::hash<std::string_view>()(std::get<1>(id.identifier).view());
    case 2: {
      const Guid& g = std::get<2>(id.identifier);
      // Only part of the Guid enters the hash, and data4 adds only its last byte; equality still
      // tells such Guids apart.
      return h * 1000003u ^ std::hash<uint64_t>()((uint64_t{g.data1} << 32) ^ g.data2 ^
                                                  (uint64_t{g.data3} << 16) ^ g.data4[7]);
    }
    default: {
      const auto& b = std::get<3>(id.identifier).bytes();
      return h * 1000003u ^ std::hash<std::string_view>()(std::string_view(
                                reinterpret_cast<const char*>(b.data()), b.size()));
    }
  }
}

NodeId ExtensionObject::data_type_id() const {
  // An undecoded value reports the null NodeId; a decoded one reports its codec's type id.
  return is_decoded() ? NodeId(decoded_type->type_id) : NodeId();
}

bool operator==(const ExtensionObject& a, const ExtensionObject& b) {
  // A decoded value never equals an undecoded one, even when both would encode to the same bytes.
  if (a.is_decoded() != b.is_decoded()) return false;
  if (a.is_decoded()) {
    // Locally built values have no body bytes; compare what they hold.
    return a.decoded_type == b.decoded_type &&
           a.decoded_type->equal(a.decoded_value.get(), b.decoded_value.get());
  }
  // Undecoded values compare by encoding id, body kind and raw body bytes.
  return a.encoding_id == b.encoding_id && a.body_kind == b.body_kind && a.body == b.body;
}

}  // namespace vellora::opcua
