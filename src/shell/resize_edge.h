#pragma once
// Which edge of an undecorated window a press at (x, y) grabs: the band within `border` pixels of
// the window's edge, corners where two bands meet. Nothing for a press inside.
#include <gdk/gdk.h>

#include <optional>

namespace vellora::shell {

inline constexpr int kResizeBorder = 5;

std::optional<GdkWindowEdge> resize_edge(double x, double y, int width, int height,
                                         int border = kResizeBorder);

}  // namespace vellora::shell
