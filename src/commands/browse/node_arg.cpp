/*
 * Helpers shared by the node commands: turning the page's node id text into a NodeId, finding the
 * connection's session and keeping a command's answers within the session's max_answer_bytes. A
 * command takes session_and_node first and makes its calls within answer_budget. It reports
 * failures through call_failure, and writes through a writer sized by answer_limit before
 * answer_within turns that writer into the answer.
 */
#include "commands/browse/node_arg.h"

#include <fmt/format.h>

#include "app/live_lookup.h"
#include "opcua/node_id_text.h"
#include "opcua/session.h"

namespace vellora::commands {

Result<opcua::NodeId> parse_node_id_arg(const std::string& text) {
  auto parsed = opcua::parse_node_id(text);
  if (!parsed)
    return Error{
        fmt::format("invalid node id '{}': {}", text, opcua::status_text(parsed.error().status))};
  return std::move(parsed).value();
}

asio::awaitable<Result<SessionAndNode>> session_and_node(app::AppState& state, std::string conn_id,
                                                         const std::string& node_id) {
  auto session = co_await lookup_session(state, std::move(conn_id));
  if (!session) co_return std::move(session).take_error();
  auto node = parse_node_id_arg(node_id);
  if (!node) co_return std::move(node).take_error();
  SessionAndNode out;
  out.session = std::move(session).value();
  out.node = std::move(node).value();
  co_return out;
}

opcua::AnswerBudget answer_budget(const opcua::Session& session) {
  return opcua::AnswerBudget(session.config().decode_limits.max_answer_bytes);
}

// Once the budget is exceeded, its text is answered in place of the call's own error; with a null
// budget the call's error is always answered.
Error call_failure(const opcua::UaError& error, const opcua::AnswerBudget* budget) {
  if (budget != nullptr && budget->exceeded()) return Error{budget->text()};
  return error.to_error();
}

// The writer never holds more than json::kMaxTextBytes, even when the budget leaves more.
std::size_t answer_limit(const opcua::AnswerBudget& budget) {
  return std::min(budget.left(), json::kMaxTextBytes);
}

Result<app::Json> answer_within(json::Writer& out, const opcua::AnswerBudget& budget) {
  if (out.too_large()) return Error{budget.text()};
  return app::text_answer(out);
}

}  // namespace vellora::commands
