#include "shell/icon.h"

#include <algorithm>
#include <cmath>

namespace vellora::shell {

namespace {

struct Segment {
  float x0, y0, x1, y1;  // in units of a 32 x 32 grid
};

// The drawing on a 32-unit grid: a window frame with its title-bar rule, a small tree on the left
// (trunk and three branches) and a bar on the right.
constexpr Segment kLines[] = {
    {7.5f, 7.5f, 24.5f, 7.5f},    {24.5f, 7.5f, 24.5f, 24.5f},  // frame
    {24.5f, 24.5f, 7.5f, 24.5f},  {7.5f, 24.5f, 7.5f, 7.5f},
    {7.5f, 11.5f, 24.5f, 11.5f},                                 // title-bar rule
    {11.5f, 14.5f, 11.5f, 21.5f},                                // trunk
    {11.5f, 15.5f, 14.5f, 15.5f}, {11.5f, 18.5f, 14.5f, 18.5f},  // branches
    {11.5f, 21.5f, 14.5f, 21.5f}, {17.5f, 14.5f, 21.5f, 14.5f},
    {21.5f, 14.5f, 21.5f, 21.5f},  // bar
    {21.5f, 21.5f, 17.5f, 21.5f}, {17.5f, 21.5f, 17.5f, 14.5f},
};
constexpr float kLineHalfWidth = 0.75f;
constexpr float kCornerRadius = 6.f;

float segment_distance(float px, float py, const Segment& s) {
  const float dx = s.x1 - s.x0, dy = s.y1 - s.y0;
  const float len2 = dx * dx + dy * dy;
  float t = len2 > 0 ? ((px - s.x0) * dx + (py - s.y0) * dy) / len2 : 0;
  t = std::clamp(t, 0.f, 1.f);
  const float ex = px - (s.x0 + t * dx), ey = py - (s.y0 + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

bool inside_rounded_square(float x, float y) {
  const float r = kCornerRadius;
  const float cx = std::clamp(x, r, 32 - r), cy = std::clamp(y, r, 32 - r);
  const float dx = x - cx, dy = y - cy;
  return x >= 0 && x <= 32 && y >= 0 && y <= 32 && dx * dx + dy * dy <= r * r;
}

bool on_line(float x, float y) {
  for (const Segment& s : kLines)
    if (segment_distance(x, y, s) <= kLineHalfWidth) return true;
  return false;
}

}  // namespace

std::vector<std::uint8_t> render_icon(int size) {
  constexpr int kSamples = 4;  // per axis, for smooth edges
  constexpr std::uint8_t kDark[3] = {0x11, 0x16, 0x1f};
  constexpr std::uint8_t kMagenta[3] = {0xe0, 0x3c, 0xd4};
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4);
  const float unit = 32.f / static_cast<float>(size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int square = 0, line = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const float fx = (static_cast<float>(x) + (sx + 0.5f) / kSamples) * unit;
          const float fy = (static_cast<float>(y) + (sy + 0.5f) / kSamples) * unit;
          if (!inside_rounded_square(fx, fy)) continue;
          ++square;
          if (on_line(fx, fy)) ++line;
        }
      }
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      const float mix = square ? static_cast<float>(line) / static_cast<float>(square) : 0.f;
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>(std::lround(kDark[c] * (1 - mix) + kMagenta[c] * mix));
      p[3] = static_cast<std::uint8_t>(square * 255 / (kSamples * kSamples));
    }
  }
  return px;
}

}  // namespace vellora::shell
