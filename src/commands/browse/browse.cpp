#include "commands/browse/browse.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "commands/browse/node_arg.h"
#include "opcua/node_id_text.h"
#include "opcua/node_ids.h"
#include "opcua/operation_limits.h"
#include "opcua/services.h"
#include "opcua/session.h"

namespace vellora::commands {

using opcua::ReferenceDescription;

namespace {

std::string_view text_or_null(const opcua::String& s) { return s.is_null() ? "[null]" : s.view(); }

void take_references(std::vector<opcua::BrowseResult>& results,
                     std::vector<ReferenceDescription>& out) {
  for (auto& r : results) {
    if (out.empty() && results.size() == 1) {
      out = std::move(r.references);  // the common first page: no copy at all
      continue;
    }
    for (auto& ref : r.references) out.push_back(std::move(ref));
  }
}

// The continuation point of the first result, when there is one (an empty one counts).
std::optional<opcua::ByteString> pending_point(const std::vector<opcua::BrowseResult>& results) {
  if (results.empty() || results.front().continuation_point.is_null()) return std::nullopt;
  return results.front().continuation_point;
}

opcua::StatusCode first_status(const std::vector<opcua::BrowseResult>& results) {
  return results.empty() ? opcua::StatusCode() : results.front().status_code;
}

// A bad status of the browsed node's result fails the browse rather than answering a list that
// looks complete. A node the server does not know has no children to show: that stays an empty
// list.
std::optional<Error> refusal(const std::vector<opcua::BrowseResult>& results,
                             const opcua::NodeId& node) {
  const opcua::StatusCode status = first_status(results);
  if (!status.is_bad() || status.code() == opcua::status::BadNodeIdUnknown) return std::nullopt;
  return opcua::UaError{status,
                        fmt::format("The server could not browse {}", opcua::format_node_id(node))}
      .to_error();
}

// Releases continuation points with BrowseNext; the outcome is of no use to anyone.
asio::awaitable<void> release_points(std::shared_ptr<opcua::Session> session,
                                     std::vector<opcua::ByteString> points) {
  (void)co_await opcua::browse_next(*session, std::move(points), true);
}

asio::awaitable<void> release_left(std::shared_ptr<opcua::Session> session,
                                   std::vector<opcua::ByteString> points,
                                   opcua::BrowseGate::Slot slot) {
  co_await release_points(std::move(session), std::move(points));
  // The place in the gate is given up only now: the server counted the point until here.
  slot.release();
}

// The continuation point a browse holds on the server while it pages. A browse that ends before
// its last page without releasing it itself (a failed BrowseNext, a time-out, a task stopped while
// it waits) has it released by BrowseNext all the same, best effort and without waiting, so that
// the server does not keep it counted against the session's limit until it expires; the browse's
// place in the session's gate is kept until the release is answered.
class HeldPoint {
 public:
  HeldPoint(std::shared_ptr<opcua::Session> session, runtime::Executor executor,
            opcua::BrowseGate::Slot& slot)
      : session_(std::move(session)), executor_(std::move(executor)), slot_(slot) {}
  HeldPoint(const HeldPoint&) = delete;
  HeldPoint& operator=(const HeldPoint&) = delete;
  ~HeldPoint() {
    if (!point_) return;
    try {
      asio::co_spawn(executor_, release_left(session_, take(), std::move(slot_)), asio::detached);
    } catch (...) {  // best effort: the server lets the point expire
    }
  }

  const std::optional<opcua::ByteString>& get() const { return point_; }
  void set(std::optional<opcua::ByteString> point) { point_ = std::move(point); }
  // The point, no longer held (empty when none is).
  std::vector<opcua::ByteString> take() {
    std::vector<opcua::ByteString> out;
    if (point_) out.push_back(std::move(*point_));
    point_.reset();
    return out;
  }

 private:
  std::shared_ptr<opcua::Session> session_;
  runtime::Executor executor_;
  opcua::BrowseGate::Slot& slot_;
  std::optional<opcua::ByteString> point_;
};

}  // namespace

std::string_view node_class_name(std::int64_t value) {
  switch (value) {
    case 1:
      return "Object";
    case 2:
      return "Variable";
    case 4:
      return "Method";
    case 8:
      return "ObjectType";
    case 16:
      return "VariableType";
    case 32:
      return "ReferenceType";
    case 64:
      return "DataType";
    case 128:
      return "View";
    default:
      return "Unspecified";
  }
}

void write_browse_item(json::Writer& out, const ReferenceDescription& ref) {
  out.begin_object();
  out.member("node_id", opcua::format_node_id(ref.node_id.node_id));
  out.member("browse_name", text_or_null(ref.browse_name.name));
  out.member("display_name", text_or_null(ref.display_name.text));
  out.member("node_class", node_class_name(static_cast<std::int64_t>(ref.node_class)));
  out.member("type_definition", opcua::format_node_id(ref.type_definition.node_id));
  out.member("reference_type", opcua::format_node_id(ref.reference_type_id));
  out.member("is_forward", ref.is_forward);
  out.end_object();
}

asio::awaitable<Result<std::vector<ReferenceDescription>>> browse_all(
    std::shared_ptr<opcua::Session> session, opcua::BrowseDescription description,
    opcua::AnswerBudget* budget) {
  auto gate = co_await opcua::browse_gate(session);
  const auto executor = co_await asio::this_coro::executor;
  const opcua::NodeId node = description.node_id;
  // The second round runs alone: the server refused the first for want of continuation points.
  for (bool alone = false;; alone = true) {
    opcua::BrowseGate::Slot slot;
    if (alone)
      slot = co_await gate->enter_alone();
    else
      slot = co_await gate->enter();
    std::vector<opcua::BrowseDescription> nodes;
    nodes.push_back(description);
    auto first =
        co_await opcua::browse(*session, std::move(nodes), kMaxReferencesPerCall, {}, budget);
    if (!first) co_return call_failure(first.error(), budget);
    if (!alone && first_status(*first).code() == opcua::status::BadNoContinuationPoints) continue;
    if (auto refused = refusal(*first, node)) co_return *refused;
    std::vector<ReferenceDescription> refs;
    take_references(*first, refs);
    HeldPoint point(session, executor, slot);
    point.set(pending_point(*first));
    while (point.get()) {
      std::vector<opcua::ByteString> points;
      points.push_back(*point.get());
      auto next = co_await opcua::browse_next(*session, std::move(points), false, budget);
      // The server may not have taken the point: it is released as the browse ends.
      if (!next) co_return call_failure(next.error(), budget);
      const std::size_t before = refs.size();
      take_references(*next, refs);
      point.set(pending_point(*next));
      if (point.get() && (refs.size() == before || refs.size() > kMaxReferencesPerBrowse)) {
        co_await release_points(session, point.take());
        co_return Error{fmt::format(
            "browse stopped: the server kept returning continuation points ({} references so "
            "far)",
            refs.size())};
      }
    }
    co_return refs;
  }
}

asio::awaitable<Result<app::Json>> browse_node(std::shared_ptr<app::AppState> state,
                                               std::string conn_id, std::string node_id) {
  auto target = co_await session_and_node(*state, std::move(conn_id), node_id);
  if (!target) co_return std::move(target).take_error();

  opcua::BrowseDescription d;
  d.node_id = target->node;
  d.browse_direction = opcua::BrowseDirection::Forward;
  d.reference_type_id = opcua::NodeId(opcua::ids::HierarchicalReferences);
  d.include_subtypes = true;
  d.node_class_mask = 0xFF;
  d.result_mask = 0x7F;
  auto budget = answer_budget(*target->session);
  auto refs = co_await browse_all(target->session, std::move(d), &budget);
  if (!refs) co_return std::move(refs).take_error();
  json::Writer out(answer_limit(budget));
  out.begin_array();
  for (const auto& r : *refs) write_browse_item(out, r);
  out.end_array();
  co_return answer_within(out, budget);
}

}  // namespace vellora::commands
