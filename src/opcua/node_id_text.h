#pragma once
// Node ids as text: "ns=2;s=Line1.Speed", "i=85" (namespace 0 is written without "ns="), "g=" with
// a GUID and "b=" with Base64 bytes; expanded ids with "svr=" and "nsu=". Also the GUID and Base64
// text forms these use.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "opcua/error.h"
#include "opcua/types.h"

namespace vellora::opcua {

// "ns={};" (only when the namespace index is not 0) then "i=", "s=" (a null string: "[null]"),
// "g=" or "b=" with the identifier.
std::string format_node_id(const NodeId& id);
// The identifier part alone: "i=85", "s=Line1.Speed", ...
std::string format_node_id_identifier(const NodeId& id);
// "svr={};nsu={};{identifier}" when a namespace URI is given (with "%" written "%25" and ";"
// written "%3b"), else "svr={};{node id text}".
std::string format_expanded_node_id(const ExpandedNodeId& id);
// The reverse of format_node_id; BadNodeIdInvalid when the whole text does not match.
UaResult<NodeId> parse_node_id(std::string_view text);

// 32 lower-case hexadecimal digits in the groups 8-4-4-4-12.
std::string format_guid(const Guid& g);
std::optional<Guid> parse_guid(std::string_view text);  // either case, exactly 36 characters

// Standard Base64 with "=" padding.
std::string base64_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);  // strict, padded

}  // namespace vellora::opcua
