#pragma once
// What the node commands take first: the connection's session, then the node id the page sent.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "app/state.h"
#include "json/writer.h"
#include "opcua/binary.h"
#include "opcua/error.h"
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

// What one command (or one poll cycle) may hold of its answers on `session`, all its calls
// together: the client's max_answer_bytes.
opcua::AnswerBudget answer_budget(const opcua::Session& session);
// The failure of a call made within `budget`: "the answer is larger than {} MiB" once the budget
// is exceeded, else "{status text}: {message}".
Error call_failure(const opcua::UaError& error, const opcua::AnswerBudget* budget);
// The writer of an answer built from what was decoded within `budget`, limited to what is left;
// and its text as the command's answer, or the budget's failure when it did not fit.
std::size_t answer_limit(const opcua::AnswerBudget& budget);
Result<app::Json> answer_within(json::Writer& out, const opcua::AnswerBudget& budget);

}  // namespace vellora::commands
