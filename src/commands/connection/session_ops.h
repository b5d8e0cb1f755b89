#pragma once
// The few session services the connection commands send themselves when they take a connection's
// monitoring down. Every outcome is ignored by the callers, so these answer nothing.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

namespace vellora::opcua {
class Session;
class Subscriptions;
}  // namespace vellora::opcua

namespace vellora::commands {

// DeleteMonitoredItems for `items` of the subscription (skipped when `items` is empty), then
// DeleteSubscriptions for it. Ids are the subscriptions' own (the client's).
asio::awaitable<void> delete_subscription_on_server(
    std::shared_ptr<opcua::Subscriptions> subscriptions, std::uint32_t subscription_id,
    std::vector<std::uint32_t> items = {});

// CloseSession and the channel's close; completes once the session has ended.
asio::awaitable<void> close_on_server(std::shared_ptr<opcua::Session> session);

}  // namespace vellora::commands
