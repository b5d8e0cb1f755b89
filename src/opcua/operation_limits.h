#pragma once
// The server's operation limits (Server.ServerCapabilities.OperationLimits), read once per session
// and kept, and the Read, Write and Browse calls that split one logical request into as few calls
// as those limits allow, joining the results in order. A server that announces no limit (or whose
// limits cannot be read) gets one call per logical request.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "opcua/browse_gate.h"
#include "opcua/error.h"
#include "opcua/structures.h"

namespace vellora::opcua {

class Session;

// 0 means no limit was announced.
struct OperationLimits {
  std::uint32_t max_nodes_per_read = 0;
  std::uint32_t max_nodes_per_write = 0;
  std::uint32_t max_nodes_per_browse = 0;
  std::uint32_t max_monitored_items_per_call = 0;
  std::uint32_t max_browse_continuation_points = 0;  // per session
};

// The limits of `session`: read on first use and kept for as long as the session lives. A Read
// that fails as a whole (transport down, time-out) is not kept, so the next call asks again.
asio::awaitable<OperationLimits> operation_limits(std::shared_ptr<Session> session);

// The session's browse gate (browse_gate.h), made on first use and kept for as long as the session
// lives, admitting as many browses at once as the server's MaxBrowseContinuationPoints.
asio::awaitable<std::shared_ptr<BrowseGate>> browse_gate(std::shared_ptr<Session> session);

// Read, Write and Browse within the limits. A request that fits answers the results as the server
// sent them (the caller matches them by position); a split one answers one result per item or
// fails. Each fails with the first failing call's UaError. With `budget`, the answers of all the
// calls are decoded within it together, and one that does not fit fails the Read with its error.
asio::awaitable<UaResult<std::vector<DataValue>>> read_within_limits(
    std::shared_ptr<Session> session, std::vector<ReadValueId> nodes,
    TimestampsToReturn timestamps = TimestampsToReturn::Both, double max_age = 0,
    AnswerBudget* budget = nullptr);
asio::awaitable<UaResult<std::vector<StatusCode>>> write_within_limits(
    std::shared_ptr<Session> session, std::vector<WriteValue> values);
asio::awaitable<UaResult<std::vector<BrowseResult>>> browse_within_limits(
    std::shared_ptr<Session> session, std::vector<BrowseDescription> nodes,
    std::uint32_t max_references_per_node);

// Whether a failed call may have failed for one of its items rather than for the connection or
// the session (the server refused the request, or its answer could not be decoded), so that a
// smaller part of it may succeed. Transport, time-out and session failures are not: every part
// would fail alike.
bool may_fail_for_an_item(const UaError& error);

// The answer of read_isolating_failures: `values` as read_within_limits answers them, except that
// each item listed in `failed_alone` (by index) failed in a Read of its own and holds only that
// failure's status.
struct IsolatedRead {
  std::vector<DataValue> values;
  std::vector<std::size_t> failed_alone;
};

// Read within the limits, where a call that fails for one of its items is made again in halves,
// down to single items, so that only the items that cannot be read lose their value. Fails as
// read_within_limits when the failure concerns the whole connection or session, or `budget` (as
// there) is exceeded: the answers together are too large, not one item.
asio::awaitable<UaResult<IsolatedRead>> read_isolating_failures(
    std::shared_ptr<Session> session, std::vector<ReadValueId> nodes,
    TimestampsToReturn timestamps = TimestampsToReturn::Both, double max_age = 0,
    AnswerBudget* budget = nullptr);

// How `count` items are cut into calls of at most `limit` items (0: one call): the sizes in order.
std::vector<std::size_t> batch_sizes(std::size_t count, std::uint32_t limit);

}  // namespace vellora::opcua
