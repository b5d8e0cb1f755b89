#pragma once
// The window's icon: a dark rounded square with a magenta line drawing of a window holding a tree
// and a bar. Made at build time by ui/tools/draw-icon.mjs, the one drawing of the application icon
// (the page's title bar and the installers' icons come from it too).
#include <cstdint>
#include <span>

namespace vellora::shell {

inline constexpr int kWindowIconSize = 32;

// kWindowIconSize x kWindowIconSize pixels, 8-bit RGBA, rows top to bottom, not premultiplied.
std::span<const std::uint8_t> window_icon();

}  // namespace vellora::shell
