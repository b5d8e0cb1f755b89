/*
 * Tests corners before sides, so a point in both bands gets the corner. Example: with width 100
 * and border 5, x 96 is right and x 4 is left. A point outside the window gives nothing.
 */
#include "shell/resize_edge.h"

namespace vellora::shell {

std::optional<GdkWindowEdge> resize_edge(double x, double y, int width, int height, int border) {
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const bool left = x < border, right = x >= width - border;
  const bool top = y < border, bottom = y >= height - border;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

}  // namespace vellora::shell
