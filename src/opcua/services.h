#pragma once
// The attribute and view services on a session. Each call is bounded by the client's request
// time-out and fails with one UaError (transport down, time-out, bad service result, malformed
// answer). Status codes inside a successful answer are the caller's to read.
#include <asio/awaitable.hpp>
#include <vector>

#include "opcua/error.h"
#include "opcua/session.h"
#include "opcua/structures.h"

namespace vellora::opcua {

// Browse; each result's continuation point is kept exactly as sent: null and empty differ.
asio::awaitable<UaResult<std::vector<BrowseResult>>> browse(Session& session,
                                                            std::vector<BrowseDescription> nodes,
                                                            std::uint32_t max_references_per_node,
                                                            ViewDescription view = {});
asio::awaitable<UaResult<std::vector<BrowseResult>>> browse_next(
    Session& session, std::vector<ByteString> continuation_points,
    bool release_continuation_points = false);
asio::awaitable<UaResult<std::vector<DataValue>>> read(
    Session& session, std::vector<ReadValueId> nodes,
    TimestampsToReturn timestamps = TimestampsToReturn::Both, double max_age = 0);
asio::awaitable<UaResult<std::vector<StatusCode>>> write(Session& session,
                                                         std::vector<WriteValue> values);

}  // namespace vellora::opcua
