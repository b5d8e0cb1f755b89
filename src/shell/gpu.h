#pragma once
// Whether the machine has a GPU the web view can draw with.
#include <filesystem>

namespace vellora::shell {

// True when `dri` holds a DRM render node ("renderD128" and so on). Without one, OpenGL runs in
// software (llvmpipe) and the web view's compositing costs far more than drawing without it: the
// window then asks the web view not to composite.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace vellora::shell
