/*
 * Holds the static table of commands. Each entry gives a command's name, the argument keys it
 * reads in order with their types, whether it runs on the main thread or as a task, and whether it
 * needs state. `command_table` exposes the whole table, and `find_command` looks a name up in it,
 * refusing any name outside the table's length range before searching. Only `get_app_info` and
 * `open_in_browser` run on the main thread.
 */
#include "app/commands_table.h"

#include <array>

namespace vellora::app {

namespace {

using T = ArgType;
// The array has one dummy entry because a C++ array cannot be empty; `none()` views it with length
// 0, so no command ever sees that entry.
constexpr ArgSpec kNone[] = {{"", T::Text}};
constexpr ArgSpec kUrl[] = {{"url", T::Text}};
constexpr ArgSpec kPort[] = {{"port", T::Port}};
// The arrays list each command's keys in the order the dispatcher reads them, so the first failing
// key is reported first.
constexpr ArgSpec kConnect[] = {{"name", T::Text},          {"url", T::Text},
                                {"endpointUrl", T::Text},   {"securityPolicy", T::Text},
                                {"username", T::Text},      {"password", T::Text}};
constexpr ArgSpec kConnId[] = {{"connId", T::Text}};
constexpr ArgSpec kUpdate[] = {{"connId", T::Text},         {"name", T::Text},
                               {"url", T::Text},            {"endpointUrl", T::Text},
                               {"securityPolicy", T::Text}, {"securityMode", T::Text},
                               {"username", T::Text},       {"password", T::Text}};
constexpr ArgSpec kName[] = {{"name", T::Text}};
constexpr ArgSpec kRename[] = {{"oldName", T::Text}, {"newName", T::Text}};
constexpr ArgSpec kGroup[] = {{"connId", T::Text}, {"group", T::Text}};
constexpr ArgSpec kPinned[] = {{"connId", T::Text}, {"pinned", T::Bool}};
constexpr ArgSpec kSettings[] = {{"settings", T::Settings}};
constexpr ArgSpec kNode[] = {{"connId", T::Text}, {"nodeId", T::Text}};
constexpr ArgSpec kNodes[] = {{"connId", T::Text}, {"nodeIds", T::Texts}};
constexpr ArgSpec kWrite[] = {{"connId", T::Text}, {"entries", T::Entries}};
constexpr ArgSpec kSaveNode[] = {{"connId", T::Text},     {"monitorId", T::Text},
                                 {"nodeId", T::Text},     {"browseName", T::Text},
                                 {"displayName", T::Text}, {"dataType", T::Text}};
constexpr ArgSpec kId[] = {{"id", T::Text}};
constexpr ArgSpec kMonitor[] = {{"connId", T::Text}, {"name", T::Text}};

constexpr std::span<const ArgSpec> none() { return std::span<const ArgSpec>(kNone, 0); }

// Single-letter aliases keep each table row on one line.
constexpr auto M = RunsOn::Main;
constexpr auto K = RunsOn::Task;

// If fewer rows than the declared size were given, the remaining entries would be
// default-initialized with empty names, so the row count has to match 34. The table's shortest
// name, "connect", has 7 characters; the longest, "get_connection_settings" and
// "set_connection_settings", have 23.
const std::array<CommandSpec, 34> kTable = {{
    {"get_app_info", none(), M, false},
    {"open_in_browser", kUrl, M, false},
    {"check_for_updates", none(), K, false},
    {"install_update", none(), K, false},
    {"find_servers", kUrl, K, true},
    {"get_endpoints", kUrl, K, true},
    {"scan_network", kPort, K, false},
    {"connect", kConnect, K, true},
    {"reconnect", kConnId, K, true},
    {"disconnect", kConnId, K, true},
    {"list_connections", none(), K, true},
    {"update_connection", kUpdate, K, true},
    {"remove_connection", kConnId, K, true},
    {"list_groups", none(), K, true},
    {"create_group", kName, K, true},
    {"delete_group", kName, K, true},
    {"rename_group", kRename, K, true},
    {"set_connection_group", kGroup, K, true},
    {"set_connection_pinned", kPinned, K, true},
    {"get_connection_settings", none(), K, true},
    {"set_connection_settings", kSettings, K, true},
    {"browse_node", kNode, K, true},
    {"read_node", kNode, K, true},
    {"read_node_values", kNodes, K, true},
    {"write_values", kWrite, K, true},
    {"decode_node_value", kNode, K, true},
    {"save_node", kSaveNode, K, true},
    {"list_saved_nodes", none(), K, true},
    {"remove_saved_node", kId, K, true},
    {"list_monitors", none(), K, true},
    {"create_monitor", kMonitor, K, true},
    {"delete_monitor", kId, K, true},
    {"start_monitoring", kId, K, true},
    {"stop_monitoring", kId, K, true},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

const CommandSpec* find_command(std::string_view name) {
  // Every name has 7 to 23 characters: anything else is refused without a search.
  if (name.size() < 7 || name.size() > 23) return nullptr;
  // This is a linear search in table order. The names are distinct, so the first match is the only
  // one.
  for (const auto& c : kTable)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace vellora::app
