#pragma once
// browse_node, and the browse with continuation that structure decoding uses too.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"
#include "opcua/structures.h"
#include "runtime/result.h"

namespace vellora::opcua {
class Session;
}

namespace vellora::commands {

// References asked for per node and call.
inline constexpr std::uint32_t kMaxReferencesPerCall = 256;
// More references than any browse of one node can sensibly gather: a server that gets there is
// handing out continuation points without end.
inline constexpr std::size_t kMaxReferencesPerBrowse = 250'000;

// One Browse of `description` (all result fields, 256 references per call), then BrowseNext with
// the first result's continuation point while one is pending. The references of every result in
// order. A BrowseNext that adds nothing yet hands back a continuation point again, or a browse past
// kMaxReferencesPerBrowse, releases the point and fails: the server would keep the loop going
// forever. A failed call fails with "{status text}: {message}", and so does a bad status of the
// node's result (except BadNodeIdUnknown: no children). A browse that ends before its last page in
// any other way (a failed BrowseNext, a time-out, its task stopped) has its pending point released
// after it, best effort, never failing it. The browse holds a place in the session's browse gate
// until it ends (or its point is released); one refused with BadNoContinuationPoints is made again
// alone. With `budget`, every page is decoded within it, and a page that does not fit fails the
// browse with "the answer is larger than {} MiB" (its point released as above).
asio::awaitable<Result<std::vector<opcua::ReferenceDescription>>> browse_all(
    std::shared_ptr<opcua::Session> session, opcua::BrowseDescription description,
    opcua::AnswerBudget* budget = nullptr);

// The BrowseItem of one reference, members in their order.
void write_browse_item(json::Writer& out, const opcua::ReferenceDescription& ref);
// "Object", "Variable", ... or "Unspecified" for 0 and anything that is not one class.
std::string_view node_class_name(std::int64_t value);

asio::awaitable<Result<app::Json>> browse_node(std::shared_ptr<app::AppState> state,
                                               std::string conn_id, std::string node_id);

}  // namespace vellora::commands
