// Draws the application icon, its one drawing: a dark rounded square with a magenta line drawing of
// a window that holds a tree (left) and a bar (right). The page's title bar, the window's icon and
// the installers' icons are all made from it (the last two at build time). Shapes are given on a
// 64-unit grid and rasterised with 8x8 supersampling at any size, so every size shows the same picture.
//
//   node tools/draw-icon.mjs            writes src/appIcon.ts (the 64 x 64 PNG as a data URL)
//   node tools/draw-icon.mjs --rgba 32 out.rgba   writes raw 8-bit RGBA pixels (32 x 32: 4096 bytes)
//   node tools/draw-icon.mjs --png 64 out.png     writes a PNG file
//   node tools/draw-icon.mjs --cpp 32 out.cpp     writes the window's icon for the shell (src/shell/icon.h)
//   node tools/draw-icon.mjs --icons DIR          writes the installers' icons: 32x32.png, 128x128.png,
//                                                 128x128@2x.png (256 x 256), icon.icns and icon.ico
import { deflateSync } from "node:zlib";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const BACKGROUND = [0x11, 0x16, 0x1f];
const RIM = [0x2a, 0x36, 0x48];
const MAGENTA = [0xe8, 0x3c, 0xd0];

// Distance helpers on the 64-unit grid.
const segment = (x1, y1, x2, y2) => (x, y) => {
  const dx = x2 - x1, dy = y2 - y1;
  const t = Math.max(0, Math.min(1, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy || 1)));
  return Math.hypot(x - (x1 + t * dx), y - (y1 + t * dy));
};
const roundedBox = (x1, y1, x2, y2, r) => (x, y) => {
  // signed distance: negative inside
  const cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;
  const qx = Math.abs(x - cx) - ((x2 - x1) / 2 - r), qy = Math.abs(y - cy) - ((y2 - y1) / 2 - r);
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
};

const outer = roundedBox(1, 1, 63, 63, 13);
const windowFrame = roundedBox(11, 13, 53, 51, 4);
const strokes = [
  (x, y) => Math.abs(windowFrame(x, y)), // window outline
  segment(11, 21, 53, 21), // title bar
  segment(15.5, 17, 15.5, 17), segment(19.5, 17, 19.5, 17), // two window buttons (dots)
  segment(18, 26, 18, 45), // tree trunk
  segment(18, 30, 24, 30), segment(18, 37.5, 24, 37.5), segment(18, 45, 24, 45), // branches
  (x, y) => Math.abs(roundedBox(25, 28, 29, 32, 1)(x, y)),
  (x, y) => Math.abs(roundedBox(25, 35.5, 29, 39.5, 1)(x, y)),
  (x, y) => Math.abs(roundedBox(25, 43, 29, 47, 1)(x, y)),
  (x, y) => Math.abs(roundedBox(36, 27, 47, 46, 2)(x, y)), // the bar's frame
];
const STROKE = 1.35; // half width in grid units
const barFill = roundedBox(38.5, 36, 44.5, 43.5, 0.8);

function pixel(size, px, py) {
  const n = 8;
  let bg = 0, rim = 0, ink = 0;
  for (let sy = 0; sy < n; sy++)
    for (let sx = 0; sx < n; sx++) {
      const x = ((px + (sx + 0.5) / n) * 64) / size, y = ((py + (sy + 0.5) / n) * 64) / size;
      const d = outer(x, y);
      if (d > 0) continue;
      bg++;
      if (d > -1.2) rim++;
      else if (strokes.some((f) => f(x, y) <= STROKE) || barFill(x, y) <= 0) ink++;
    }
  const total = n * n;
  if (bg === 0) return [0, 0, 0, 0];
  const mix = (c) => Math.round((c[0] * (bg - rim - ink) + RIM[c[1]] * rim + MAGENTA[c[1]] * ink) / bg);
  return [mix([BACKGROUND[0], 0]), mix([BACKGROUND[1], 1]), mix([BACKGROUND[2], 2]), Math.round((255 * bg) / total)];
}

export function drawRgba(size) {
  const out = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; y++) for (let x = 0; x < size; x++) out.set(pixel(size, x, y), (y * size + x) * 4);
  return out;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
};

export function encodePng(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk("IHDR", ihdr), chunk("IDAT", deflateSync(rows, { level: 9 })), chunk("IEND", Buffer.alloc(0))]);
}

// ICO: a directory of PNG images (width and height 0 mean 256).
export function encodeIco(sizes) {
  const images = sizes.map((size) => encodePng(size, drawRgba(size)));
  const head = Buffer.alloc(6 + 16 * sizes.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2); // icon
  head.writeUInt16LE(sizes.length, 4);
  let offset = head.length;
  sizes.forEach((size, i) => {
    const at = 6 + 16 * i;
    head.writeUInt8(size >= 256 ? 0 : size, at);
    head.writeUInt8(size >= 256 ? 0 : size, at + 1);
    head.writeUInt16LE(1, at + 4); // planes
    head.writeUInt16LE(32, at + 6); // bits per pixel
    head.writeUInt32LE(images[i].length, at + 8);
    head.writeUInt32LE(offset, at + 12);
    offset += images[i].length;
  });
  return Buffer.concat([head, ...images]);
}

// ICNS: typed PNG entries after the "icns" header, lengths big-endian and counting their own header.
const ICNS_TYPES = { 16: "icp4", 32: "icp5", 64: "icp6", 128: "ic07", 256: "ic08", 512: "ic09" };
export function encodeIcns(sizes) {
  const entries = sizes.map((size) => {
    const png = encodePng(size, drawRgba(size));
    const head = Buffer.alloc(8);
    head.write(ICNS_TYPES[size], 0, "ascii");
    head.writeUInt32BE(png.length + 8, 4);
    return Buffer.concat([head, png]);
  });
  const head = Buffer.alloc(8);
  head.write("icns", 0, "ascii");
  head.writeUInt32BE(8 + entries.reduce((n, e) => n + e.length, 0), 4);
  return Buffer.concat([head, ...entries]);
}

// C++ source of the window's icon: `window_icon()` of src/shell/icon.h.
export function windowIconSource(size) {
  const px = drawRgba(size);
  const lines = [];
  for (let i = 0; i < px.length; i += 24) lines.push("    " + Array.from(px.subarray(i, i + 24), (b) => `${b},`).join(""));
  return `// Generated by ui/tools/draw-icon.mjs: the window's icon, ${size} x ${size} pixels, 8-bit RGBA.
#include "shell/icon.h"

namespace vellora::shell {
namespace {
constexpr std::uint8_t kPixels[] = {
${lines.join("\n")}
};
static_assert(sizeof(kPixels) == kWindowIconSize * kWindowIconSize * 4);
}  // namespace

std::span<const std::uint8_t> window_icon() { return kPixels; }

}  // namespace vellora::shell
`;
}

/** The installers' icons: the files and the sizes they hold. */
export const PACKAGING_ICONS = {
  "32x32.png": () => encodePng(32, drawRgba(32)),
  "128x128.png": () => encodePng(128, drawRgba(128)),
  "128x128@2x.png": () => encodePng(256, drawRgba(256)),
  "icon.icns": () => encodeIcns([16, 32, 64, 128, 256]),
  "icon.ico": () => encodeIco([16, 32, 48, 256]),
};

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [mode, sizeText, file] = process.argv.slice(2);
  if (mode === "--rgba") writeFileSync(file, drawRgba(Number(sizeText)));
  else if (mode === "--png") writeFileSync(file, encodePng(Number(sizeText), drawRgba(Number(sizeText))));
  else if (mode === "--cpp") writeFileSync(file, windowIconSource(Number(sizeText)));
  else if (mode === "--icons") {
    mkdirSync(sizeText, { recursive: true });
    for (const [name, make] of Object.entries(PACKAGING_ICONS)) writeFileSync(join(sizeText, name), make());
  } else {
    const png = encodePng(64, drawRgba(64)).toString("base64");
    const target = new URL("../src/appIcon.ts", import.meta.url);
    writeFileSync(
      target,
      "// Generated by tools/draw-icon.mjs: the application icon, 64 x 64 PNG.\n" +
        `export const APP_ICON = "data:image/png;base64,${png}";\n`,
    );
  }
}
