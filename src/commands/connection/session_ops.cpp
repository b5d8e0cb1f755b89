#include "commands/connection/session_ops.h"

#include "opcua/session.h"
#include "opcua/structures.h"

namespace vellora::commands {

asio::awaitable<void> delete_subscription_on_server(std::shared_ptr<opcua::Session> session,
                                                    std::uint32_t subscription_id,
                                                    std::vector<std::uint32_t> items) {
  if (!session) co_return;
  if (!items.empty()) {
    opcua::DeleteMonitoredItemsRequest request;
    request.subscription_id = subscription_id;
    request.monitored_item_ids = std::move(items);
    (void)co_await session->call<opcua::DeleteMonitoredItemsResponse>(std::move(request));
  }
  opcua::DeleteSubscriptionsRequest request;
  request.subscription_ids = {subscription_id};
  (void)co_await session->call<opcua::DeleteSubscriptionsResponse>(std::move(request));
}

asio::awaitable<void> close_on_server(std::shared_ptr<opcua::Session> session) {
  if (session) co_await session->disconnect();
}

}  // namespace vellora::commands
