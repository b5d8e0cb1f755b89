/*
 * Sends the teardown services for a connection's monitoring and its session, skipping each one
 * when its handle is null; every outcome is discarded.
 */
#include "commands/connection/session_ops.h"

#include "opcua/session.h"
#include "opcua/subscription.h"

namespace vellora::commands {

asio::awaitable<void> delete_subscription_on_server(
    std::shared_ptr<opcua::Subscriptions> subscriptions, std::uint32_t subscription_id,
    std::vector<std::uint32_t> items) {
  // A null subscriptions handle leaves nothing to delete, so no request is sent.
  if (!subscriptions) co_return;
  if (!items.empty())
    (void)co_await subscriptions->delete_monitored_items(subscription_id, std::move(items));
  std::vector<std::uint32_t> ids{subscription_id};
  (void)co_await subscriptions->delete_subscriptions(std::move(ids));
}

asio::awaitable<void> close_on_server(std::shared_ptr<opcua::Session> session) {
  if (session) co_await session->disconnect();
}

}  // namespace vellora::commands
