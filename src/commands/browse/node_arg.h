#pragma once
// What the node commands take first: the connection's session, then the node id the page sent.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app/state.h"
#include "opcua/types.h"
#include "runtime/result.h"

namespace vellora::commands {

// "invalid node id '{}': {}" with the text as received and the parser's status text.
Result<opcua::NodeId> parse_node_id_arg(const std::string& text);

struct SessionAndNode {
  std::shared_ptr<opcua::Session> session;
  opcua::NodeId node;
};

// lookup_session first, so a bad connection id wins over a bad node id; then the node id.
asio::awaitable<Result<SessionAndNode>> session_and_node(app::AppState& state, std::string conn_id,
                                                         const std::string& node_id);

}  // namespace vellora::commands
