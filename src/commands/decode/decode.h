#pragma once
// decode_node_value: a structure value (or an array of them) shown field by field.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"
#include "convert/structure_body.h"
#include "runtime/result.h"

namespace vellora::commands {

// The type and the body bytes of one array element, or "expected ExtensionObject, got {}" /
// "extension object has no body".
struct StructureElement {
  opcua::NodeId type;  // the encoding id for a body the stack holds undecoded
  std::vector<std::uint8_t> body;
  bool decoded = false;  // the stack knew the type, so `type` is its data type already
};
Result<StructureElement> split_extension_object(const opcua::Variant& element);

// The fields of the structure type `type_id`: its HasComponent children with their data types, or
// when it has none, the fields of its DataTypeDefinition, or when the server gives neither, for a
// structure of namespace 0, the stack's own layout of it. Each field's encoding is worked out from
// the server (supertypes, definitions of nested structures) so the body can be read past it.
asio::awaitable<Result<convert::StructureLayout>> find_structure_fields(
    std::shared_ptr<opcua::Session> session, opcua::NodeId type_id);

asio::awaitable<Result<app::Json>> decode_node_value(std::shared_ptr<app::AppState> state,
                                                     std::string conn_id, std::string node_id);

void register_decode_commands(app::Dispatcher& d);

}  // namespace vellora::commands
