#pragma once
// The "data-change" event: one live value of a monitored node, sent to every listener of the page
// (and of the driver) by the subscription's callback and by the poll task alike. Values come by the
// ten thousand a second, so each is written straight to its JSON text, with no tree in between.
#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "app/dispatcher.h"
#include "json/writer.h"
#include "opcua/types.h"

namespace vellora::commands {

inline constexpr const char* kDataChangeEvent = "data-change";

// The payload's JSON text: an object of "connection_id", "node_id" (the node id text, namespace 0
// without its "ns=" part), "value" (null when the data value carries none), "status" ("Good" when
// it carries no status code) and "source_timestamp" (null when absent), in this order.
// A value whose text would pass `limit` is sent as null with the status `too_large_value_text`.
std::string data_change_text(const std::string& conn_id, const std::string& node_id,
                             const opcua::DataValue& value,
                             std::size_t limit = json::kMaxTextBytes);
std::string too_large_value_text(std::size_t limit = json::kMaxTextBytes);

// How live values leave the core: `send` takes the node's key (the connection id, a line feed, the
// node id text) and the payload's text; `room`, when set, completes once the host takes more, and
// a producer awaits it before each batch. Copied so that it outlives the command that made it.
struct EventSink {
  std::function<void(std::string key, std::string payload)> send;
  std::function<asio::awaitable<void>()> room;
  explicit operator bool() const { return static_cast<bool>(send); }
};

// Completes once `sink` takes more values (at once when it sets no limit).
asio::awaitable<void> wait_for_room(const EventSink& sink);

// The host's `emit_value` for "data-change" and its `value_room` (none without them).
EventSink data_change_sink(const app::Host& host);

// Sends the value of `node` on `conn_id`; a value that cannot be sent is dropped.
void emit_data_change(const EventSink& sink, const std::string& conn_id, const opcua::NodeId& node,
                      const opcua::DataValue& value);

}  // namespace vellora::commands
