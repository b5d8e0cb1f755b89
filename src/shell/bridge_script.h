#pragma once
#include <string_view>

namespace vellora::shell {

// Name of the script-message handler the bridge posts to.
inline constexpr const char* kBridgeHandler = "vellora";
// Attribute that marks a drag region of the page: "deep" for the element and everything in it,
// "false" for never, present without a value for the element itself only.
inline constexpr std::string_view kDragRegionAttribute = "data-vellora-drag-region";

// Injected at document start into the top frame: defines window.__VELLORA__ (invoke, listen) and
// the drag-region handling.
std::string_view bridge_script();

}  // namespace vellora::shell
