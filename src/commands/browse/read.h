#pragma once
// read_node (nine attributes of one node) and read_node_values (the values of many nodes).
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"
#include "opcua/structures.h"
#include "runtime/result.h"

namespace vellora::commands {

// The NodeDetails of `node` from the results of the nine-attribute Read, matched by position.
void write_node_details(json::Writer& out, const opcua::NodeId& node,
                        const std::vector<opcua::DataValue>& r);

// The kind name of a value: "Empty", "Boolean", ..., "DiagnosticInfo", "Array".
std::string_view variant_kind_name(const opcua::Variant& v);

asio::awaitable<Result<app::Json>> read_node(std::shared_ptr<app::AppState> state,
                                             std::string conn_id, std::string node_id);
asio::awaitable<Result<app::Json>> read_node_values(std::shared_ptr<app::AppState> state,
                                                    std::string conn_id,
                                                    std::vector<std::string> node_ids);

}  // namespace vellora::commands
