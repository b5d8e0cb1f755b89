#pragma once
// The application icon, drawn in code so that every size is the same picture: a dark rounded
// square with a magenta line drawing of a window holding a tree and a bar.
#include <cstdint>
#include <vector>

namespace vellora::shell {

// size x size pixels, 8-bit RGBA, rows top to bottom, not premultiplied.
std::vector<std::uint8_t> render_icon(int size);

inline constexpr int kWindowIconSize = 32;

}  // namespace vellora::shell
