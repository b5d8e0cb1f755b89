#pragma once
// The server's structure types: every subtype of Structure in the server's address space with its
// binary encoding, loaded once the session is activated (and after each re-activation) so that an
// ExtensionObject from that server can be told apart from one of a type nobody described.
//
// A body is never rewritten: the registry only says which data type an encoding id stands for;
// decoding the fields is left to whoever knows the type's layout, from the bytes as received.
//
// The program itself does not load these (decode_node_value finds one structure's layout when it is
// asked); the tests use this loader to drive the session's activation step and to show that bodies
// of unknown types stay byte-exact.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "opcua/types.h"

namespace vellora::opcua {

class Session;

struct ServerStructureType {
  NodeId data_type_id;
  NodeId binary_encoding_id;
  QualifiedName browse_name;
  friend bool operator==(const ServerStructureType&, const ServerStructureType&) = default;
};

// What an ExtensionObject holds in the light of the registry. `body` points into the object.
struct StructureView {
  bool decoded = false;
  NodeId data_type_id;  // null when not decoded
  const ExtensionObject* object = nullptr;
};

// Shared by the session's loader and any reader; every member may be called from any thread.
class DataTypeRegistry {
 public:
  // Replaces the whole registry (a reload after an outage sees the server as it is now).
  void replace(std::vector<ServerStructureType> types);
  std::optional<ServerStructureType> find_encoding(const NodeId& encoding_id) const;
  std::optional<ServerStructureType> find_data_type(const NodeId& data_type_id) const;
  std::size_t size() const;

  // Decoded when the encoding id is known here, or when the codec itself decoded the body (a type
  // of namespace 0 that the stack knows); raw otherwise.
  StructureView classify(const ExtensionObject& object) const;

 private:
  struct Tables {
    std::unordered_map<NodeId, ServerStructureType, NodeIdHash> by_encoding;
    std::unordered_map<NodeId, std::size_t, NodeIdHash> by_data_type;
    std::vector<ServerStructureType> types;
  };
  std::shared_ptr<const Tables> tables() const;

  mutable std::mutex m_;
  std::shared_ptr<const Tables> tables_ = std::make_shared<Tables>();
};

// Walks the Structure type tree with batched Browse requests, then the binary encoding of each
// type. A failed request loses only its own batch; the whole walk ends after `bound` with what it
// found by then.
asio::awaitable<std::vector<ServerStructureType>> load_structure_types(
    Session& session, std::chrono::milliseconds bound);

// Makes the session load the server's structure types into `registry` after every activation,
// before it counts as connected (call it before Session::start). The walk is bounded by the
// request time-out.
void load_data_types_on_activation(Session& session, std::shared_ptr<DataTypeRegistry> registry);

}  // namespace vellora::opcua
