/*
 * Binds the three node command names to their handlers: each handler takes connId as text, and
 * takes the node id as one text or, for read_node_values, as a list of texts.
 */
#include "commands/browse/register.h"

#include "commands/browse/browse.h"
#include "commands/browse/read.h"

namespace vellora::commands {

void register_browse_commands(app::Dispatcher& d) {
  d.add_handler("browse_node", [](app::CommandContext& c) {
    return browse_node(c.state, c.args.text("connId"), c.args.text("nodeId"));
  });
  d.add_handler("read_node", [](app::CommandContext& c) {
    return read_node(c.state, c.args.text("connId"), c.args.text("nodeId"));
  });
  d.add_handler("read_node_values", [](app::CommandContext& c) {
    return read_node_values(c.state, c.args.text("connId"), c.args.texts("nodeIds"));
  });
}

}  // namespace vellora::commands
