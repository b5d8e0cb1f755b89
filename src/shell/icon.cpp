/*
 * Rasterises the icon from signed distances on a 64-unit grid: box, segment and circle measure the
 * distance to a shape, in_background tests the rounded square, and on_drawing ORs the strokes of
 * the line drawing. render_icon samples each pixel 4 by 4 times. It colours the pixel by the share
 * of its in-square samples that hit a stroke, and takes alpha from the share inside the square,
 * which smooths the edges.
 */
#include "shell/icon.h"

#include <algorithm>
#include <cmath>

namespace vellora::shell {

namespace {

// The drawing on a 64-unit grid, as signed distances (negative inside): a window frame with its
// title bar and two dots, a tree (trunk, three branches, three nodes) on the left and a level bar
// on the right.
constexpr float kGrid = 64.f;
constexpr float kStroke = 1.f;  // half the line width

// Box centred on (cx, cy) with half sizes hx, hy and corner radius r, negative inside and zero on
// the edge. Shrinking by r and then subtracting r rounds the corners.
float box(float px, float py, float cx, float cy, float hx, float hy, float r) {
  const float qx = std::abs(px - cx) - hx + r, qy = std::abs(py - cy) - hy + r;
  const float ox = std::max(qx, 0.f), oy = std::max(qy, 0.f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.f) - r;
}

// t projects the point onto the line and is clamped to [0, 1], so past an end the distance is
// measured to that end.
float segment(float px, float py, float x0, float y0, float x1, float y1) {
  const float dx = x1 - x0, dy = y1 - y0;
  const float t = std::clamp(((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy), 0.f, 1.f);
  const float ex = px - (x0 + t * dx), ey = py - (y0 + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

float circle(float px, float py, float cx, float cy) { return std::hypot(px - cx, py - cy); }

// A square of half size 32 centred at (32, 32) fills the whole grid, less its corners rounded at
// radius 12.
bool in_background(float x, float y) { return box(x, y, 32, 32, 32, 32, 12) <= 0; }

bool on_drawing(float x, float y) {
  // The absolute distance must be within kStroke on either side of the edge, which gives a line
  // two units wide.
  auto outline = [&](float cx, float cy, float hx, float hy, float r) {
    return std::abs(box(x, y, cx, cy, hx, hy, r)) <= kStroke;
  };
  auto line = [&](float x0, float y0, float x1, float y1) {
    return segment(x, y, x0, y0, x1, y1) <= kStroke;
  };
  return outline(31.5f, 31.5f, 20.5f, 19.f, 3.f)                                   // frame
         || line(11, 20.5f, 52, 20.5f)                                             // title bar
         || circle(x, y, 14, 16.5f) <= 1.4f || circle(x, y, 18.5f, 16.5f) <= 1.4f  // dots
         || line(17, 25, 17, 45)                                                   // trunk
         || line(17, 30, 23, 30) || line(17, 37.5f, 23, 37.5f) || line(17, 45, 23, 45) ||
         outline(26, 30, 2.5f, 2.5f, 1) || outline(26, 37.5f, 2.5f, 2.5f, 1)  // nodes
         || outline(26, 45, 2.5f, 2.5f, 1)                                    //
         || outline(40.5f, 36, 5.5f, 9.5f, 2.5f)                              // bar
         || box(x, y, 40.5f, 39.5f, 2, 3, 0.5f) <= 0;                         // its level
}

}  // namespace

std::vector<std::uint8_t> render_icon(int size) {
  constexpr int kSamples = 4;  // per axis, for smooth edges
  constexpr std::uint8_t kDark[3] = {0x11, 0x16, 0x1f};
  constexpr std::uint8_t kMagenta[3] = {0xe8, 0x3c, 0xd0};
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4);
  const float unit = kGrid / static_cast<float>(size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int square = 0, drawn = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Sample centres lie at 0.125, 0.375, 0.625 and 0.875 of a pixel, scaled to grid units;
          // at size 32 one pixel is 2 units.
          const float fx = (static_cast<float>(x) + (sx + 0.5f) / kSamples) * unit;
          const float fy = (static_cast<float>(y) + (sy + 0.5f) / kSamples) * unit;
          if (!in_background(fx, fy)) continue;
          ++square;
          if (on_drawing(fx, fy)) ++drawn;
        }
      }
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      const float mix = square ? static_cast<float>(drawn) / static_cast<float>(square) : 0.f;
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>(std::lround(kDark[c] * (1 - mix) + kMagenta[c] * mix));
      // Alpha counts the samples inside the square: 12 of 16 gives 12*255/16 = 191, and a pixel
      // outside the square gets mix 0 and alpha 0.
      p[3] = static_cast<std::uint8_t>(square * 255 / (kSamples * kSamples));
    }
  }
  return px;
}

}  // namespace vellora::shell
