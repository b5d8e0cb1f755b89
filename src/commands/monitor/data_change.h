#pragma once
// The "data-change" event: one live value of a monitored node, sent to every listener of the page
// (and of the driver) by the subscription's callback and by the poll task alike.
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "opcua/types.h"

namespace vellora::commands {

struct DataChangeEvent {
  std::string connection_id;
  std::string node_id;  // the node id text, namespace 0 without its "ns=" part
  app::Json value;      // null when the data value carries none
  std::string status;   // "Good" when the data value carries no status code
  std::optional<std::string> source_timestamp;
};

inline constexpr const char* kDataChangeEvent = "data-change";

app::Json to_json(const DataChangeEvent& e);

// The event of one data value of `node` on connection `conn_id`.
DataChangeEvent data_change_event(const std::string& conn_id, const opcua::NodeId& node,
                                  const opcua::DataValue& value);

// How events leave the core: the host's emit, copied so that it outlives the command that made it.
using EventSink = std::function<void(const std::string& event, app::Json payload)>;

// Sends the event; a sink that cannot deliver it drops it.
void emit_data_change(const EventSink& sink, const DataChangeEvent& event);

}  // namespace vellora::commands
