#include "commands/connection/session_ops.h"

namespace vellora::commands {

// Sessions arrive with the OPC UA stack; until then no connection has one to clean up.
asio::awaitable<void> delete_subscription_on_server(std::shared_ptr<opcua::Session>, std::uint32_t,
                                                    std::vector<std::uint32_t>) {
  co_return;
}

asio::awaitable<void> close_on_server(std::shared_ptr<opcua::Session>) { co_return; }

}  // namespace vellora::commands
