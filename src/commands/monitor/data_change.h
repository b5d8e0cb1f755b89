#pragma once
// The "data-change" event: one live value of a monitored node, sent to every listener of the page
// (and of the driver) by the subscription's callback and by the poll task alike. Values come by the
// ten thousand a second, so each is written straight to its JSON text, with no tree in between.
#include <functional>
#include <string>

#include "app/dispatcher.h"
#include "opcua/types.h"

namespace vellora::commands {

inline constexpr const char* kDataChangeEvent = "data-change";

// The payload's JSON text: an object of "connection_id", "node_id" (the node id text, namespace 0
// without its "ns=" part), "value" (null when the data value carries none), "status" ("Good" when
// it carries no status code) and "source_timestamp" (null when absent), in this order.
std::string data_change_text(const std::string& conn_id, const std::string& node_id,
                             const opcua::DataValue& value);

// How live values leave the core: the node's key (the connection id, a line feed, the node id
// text) and the payload's text. Copied so that it outlives the command that made it.
using EventSink = std::function<void(std::string key, std::string payload)>;

// The host's `emit_value` for "data-change" (none without one).
EventSink data_change_sink(const app::Host& host);

// Sends the value of `node` on `conn_id`; a value that cannot be sent is dropped.
void emit_data_change(const EventSink& sink, const std::string& conn_id, const opcua::NodeId& node,
                      const opcua::DataValue& value);

}  // namespace vellora::commands
