#pragma once
// The attribute and view services on a session. Each call is bounded by the client's request
// time-out and fails with one UaError (transport down, time-out, bad service result, malformed
// answer). Status codes inside a successful answer are the caller's to read.
#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <string_view>
#include <vector>

#include "opcua/error.h"
#include "opcua/session.h"
#include "opcua/structures.h"

namespace vellora::opcua {

// A server must answer one result per item asked for; anything else cannot be matched up.
template <class T>
UaResult<std::vector<T>> one_per_item(std::vector<T> results, std::size_t asked,
                                      std::string_view service) {
  if (results.size() != asked)
    return UaError{status::BadUnknownResponse, fmt::format("{} answered {} results for {} items",
                                                           service, results.size(), asked)};
  return results;
}

// Browse; each result's continuation point is kept exactly as sent: null and empty differ. With
// `budget`, the answer is decoded within it (Session::call).
asio::awaitable<UaResult<std::vector<BrowseResult>>> browse(Session& session,
                                                            std::vector<BrowseDescription> nodes,
                                                            std::uint32_t max_references_per_node,
                                                            ViewDescription view = {},
                                                            AnswerBudget* budget = nullptr);
asio::awaitable<UaResult<std::vector<BrowseResult>>> browse_next(
    Session& session, std::vector<ByteString> continuation_points,
    bool release_continuation_points = false, AnswerBudget* budget = nullptr);
asio::awaitable<UaResult<std::vector<DataValue>>> read(
    Session& session, std::vector<ReadValueId> nodes,
    TimestampsToReturn timestamps = TimestampsToReturn::Both, double max_age = 0);
asio::awaitable<UaResult<std::vector<StatusCode>>> write(Session& session,
                                                         std::vector<WriteValue> values);

}  // namespace vellora::opcua
