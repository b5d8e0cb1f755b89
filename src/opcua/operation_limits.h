#pragma once
// The server's operation limits (Server.ServerCapabilities.OperationLimits), read once per session
// and kept, and the Read, Write and Browse calls that split one logical request into as few calls
// as those limits allow, joining the results in order. A server that announces no limit (or whose
// limits cannot be read) gets one call per logical request.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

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
};

// The limits of `session`: read on first use and kept for as long as the session lives. A Read
// that fails as a whole (transport down, time-out) is not kept, so the next call asks again.
asio::awaitable<OperationLimits> operation_limits(std::shared_ptr<Session> session);

// Read, Write and Browse within the limits. A request that fits answers the results as the server
// sent them (the caller matches them by position); a split one answers one result per item or
// fails. Each fails with the first failing call's UaError.
asio::awaitable<UaResult<std::vector<DataValue>>> read_within_limits(
    std::shared_ptr<Session> session, std::vector<ReadValueId> nodes,
    TimestampsToReturn timestamps = TimestampsToReturn::Both, double max_age = 0);
asio::awaitable<UaResult<std::vector<StatusCode>>> write_within_limits(
    std::shared_ptr<Session> session, std::vector<WriteValue> values);
asio::awaitable<UaResult<std::vector<BrowseResult>>> browse_within_limits(
    std::shared_ptr<Session> session, std::vector<BrowseDescription> nodes,
    std::uint32_t max_references_per_node);

// How `count` items are cut into calls of at most `limit` items (0: one call): the sizes in order.
std::vector<std::size_t> batch_sizes(std::size_t count, std::uint32_t limit);

}  // namespace vellora::opcua
