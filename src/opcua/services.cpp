/*
 * Wraps the Browse, BrowseNext, Read and Write services as coroutines. Each one fills in a
 * request, sends it through Session::call and accepts the answer only if it holds exactly one
 * result per item asked for. Failures of the call itself propagate through UA_CO_TRY. Only browse
 * and browse_next pass an answer budget on to the call.
 */
#include "opcua/services.h"

#include <fmt/format.h>

namespace vellora::opcua {
asio::awaitable<UaResult<std::vector<BrowseResult>>> browse(Session& session,
                                                            std::vector<BrowseDescription> nodes,
                                                            std::uint32_t max_references_per_node,
                                                            ViewDescription view,
                                                            AnswerBudget* budget) {
  BrowseRequest req;
  req.view = std::move(view);
  req.requested_max_references_per_node = max_references_per_node;
  // The count is taken before the move on the next line, because a moved-from vector's size cannot
  // be relied on.
  const std::size_t asked = nodes.size();
  req.nodes_to_browse = std::move(nodes);
  UA_CO_TRY(auto resp, co_await session.call<BrowseResponse>(std::move(req), budget));
  // For example, browsing three nodes must return three results. Two or four results fail with
  // BadUnknownResponse, since results are matched to items by position.
  co_return one_per_item(std::move(resp.results), asked, "Browse");
}

asio::awaitable<UaResult<std::vector<BrowseResult>>> browse_next(
    Session& session, std::vector<ByteString> continuation_points, bool release_continuation_points,
    AnswerBudget* budget) {
  BrowseNextRequest req;
  req.release_continuation_points = release_continuation_points;
  const std::size_t asked = continuation_points.size();
  req.continuation_points = std::move(continuation_points);
  UA_CO_TRY(auto resp, co_await session.call<BrowseNextResponse>(std::move(req), budget));
  // Releasing asks for no results.
  if (release_continuation_points) co_return std::move(resp.results);
  // This point is reached only when continuation points are not being released. Two continuation
  // points must then bring back two results.
  co_return one_per_item(std::move(resp.results), asked, "BrowseNext");
}

asio::awaitable<UaResult<std::vector<DataValue>>> read(Session& session,
                                                       std::vector<ReadValueId> nodes,
                                                       TimestampsToReturn timestamps,
                                                       double max_age) {
  ReadRequest req;
  req.max_age = max_age;
  req.timestamps_to_return = timestamps;
  const std::size_t asked = nodes.size();
  req.nodes_to_read = std::move(nodes);
  // Read and Write pass no answer budget to Session::call.
  UA_CO_TRY(auto resp, co_await session.call<ReadResponse>(std::move(req)));
  co_return one_per_item(std::move(resp.results), asked, "Read");
}

asio::awaitable<UaResult<std::vector<StatusCode>>> write(Session& session,
                                                         std::vector<WriteValue> values) {
  WriteRequest req;
  const std::size_t asked = values.size();
  req.nodes_to_write = std::move(values);
  UA_CO_TRY(auto resp, co_await session.call<WriteResponse>(std::move(req)));
  co_return one_per_item(std::move(resp.results), asked, "Write");
}

}  // namespace vellora::opcua
