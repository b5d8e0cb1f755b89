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
#include "runtime/runtime.h"

namespace vellora::commands {

// The type and the body bytes of one array element, or "expected ExtensionObject, got {}" /
// "extension object has no body".
struct StructureElement {
  opcua::NodeId type;  // the encoding id for a body the stack holds undecoded
  std::vector<std::uint8_t> body;
  bool decoded = false;  // the stack knew the type, so `type` is its data type already
};
Result<StructureElement> split_extension_object(const opcua::Variant& element);
// The same, the body's bytes taken from `element` rather than copied.
Result<StructureElement> split_extension_object(opcua::Variant&& element);

// The fields of the structure type `type_id`: its HasComponent children with their data types, or
// when it has none, the fields of its DataTypeDefinition, or when the server gives neither, for a
// structure of namespace 0, the stack's own layout of it. Each field's encoding is worked out from
// the server (supertypes, definitions of nested structures) so the body can be read past it.
// The server is asked about at most kMaxLayoutTypes types (each definition and each step up the
// supertypes counts); past it the layout fails with `structure_layout_too_large_text()`.
inline constexpr std::size_t kMaxLayoutTypes = 1000;
std::string structure_layout_too_large_text();
asio::awaitable<Result<convert::StructureLayout>> find_structure_fields(
    std::shared_ptr<opcua::Session> session, opcua::NodeId type_id);

// The work of one decode is bounded: every field of every element (nested fields and elements of
// array fields too) counts towards this many field values, and a decode that would read more
// fails with `too_large_to_decode_text()`. A large conversion (many field values, many body bytes,
// or array and nested fields) runs on the runtime's blocking pool.
inline constexpr std::size_t kMaxDecodedFieldValues = 1'000'000;
std::string too_large_to_decode_text();

asio::awaitable<Result<app::Json>> decode_node_value(runtime::Runtime& rt,
                                                     std::shared_ptr<app::AppState> state,
                                                     std::string conn_id, std::string node_id);

void register_decode_commands(app::Dispatcher& d);

}  // namespace vellora::commands
