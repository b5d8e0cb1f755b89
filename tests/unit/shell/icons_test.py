"""The installers' icons the build made from the application icon's one drawing: the five files,
each a well-formed image of its size; the 32 x 32 PNG and the page's title-bar icon hold exactly
the drawing's pixels.

  icons_test.py <icons folder> <draw-icon.mjs>"""
import base64
import os
import struct
import subprocess
import sys
import zlib

ICONS, TOOL = sys.argv[1], sys.argv[2]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data):
    assert data.startswith(PNG_SIGNATURE), "not a PNG"
    length, kind = struct.unpack(">I4s", data[8:16])
    assert kind == b"IHDR" and length == 13
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    assert (depth, colour) == (8, 6), "not 8-bit RGBA"
    return width, height


def png_pixels(data):
    """RGBA rows of a PNG whose rows are all unfiltered (as the drawing tool writes them)."""
    width, height = png_size(data)
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4 + 1
    assert len(raw) == stride * height
    assert all(raw[y * stride] == 0 for y in range(height)), "a filtered row"
    return b"".join(raw[y * stride + 1:(y + 1) * stride] for y in range(height))


def read(name):
    path = os.path.join(ICONS, name)
    assert os.path.isfile(path), f"missing {name}"
    with open(path, "rb") as f:
        return f.read()


def check_pngs():
    for name, size in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]:
        assert png_size(read(name)) == (size, size), name
    drawn = subprocess.run(["node", TOOL, "--rgba", "32", "/dev/stdout"], check=True, capture_output=True,
                           timeout=120).stdout
    assert png_pixels(read("32x32.png")) == drawn, "32x32.png is not the drawing"
    # The title bar's 64 x 64 picture, kept in the page's sources, is the same drawing.
    with open(os.path.join(os.path.dirname(TOOL), "..", "src", "appIcon.ts")) as f:
        page_icon = base64.b64decode(f.read().split("base64,")[1].split('"')[0])
    drawn = subprocess.run(["node", TOOL, "--rgba", "64", "/dev/stdout"], check=True, capture_output=True,
                           timeout=120).stdout
    assert png_pixels(page_icon) == drawn, "ui/src/appIcon.ts is not the drawing: run node ui/tools/draw-icon.mjs"


def check_ico():
    data = read("icon.ico")
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    assert (reserved, kind) == (0, 1) and count > 0
    sizes = []
    for i in range(count):
        w, h, _, _, planes, bpp, length, offset = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
        w, h = w or 256, h or 256
        assert (planes, bpp) == (1, 32)
        assert png_size(data[offset:offset + length]) == (w, h), f"ico entry {i}"
        sizes.append(w)
    assert {16, 32, 48, 256} <= set(sizes), sizes


def check_icns():
    data = read("icon.icns")
    magic, total = struct.unpack(">4sI", data[:8])
    assert magic == b"icns" and total == len(data)
    expected = {b"icp4": 16, b"icp5": 32, b"icp6": 64, b"ic07": 128, b"ic08": 256}
    at, seen = 8, {}
    while at < len(data):
        kind, length = struct.unpack(">4sI", data[at:at + 8])
        assert kind in expected, kind
        size = png_size(data[at + 8:at + length])
        assert size == (expected[kind], expected[kind]), kind
        seen[kind] = size
        at += length
    assert at == len(data) and set(seen) == set(expected), seen


if __name__ == "__main__":
    check_pngs()
    print("ok - 32x32.png, 128x128.png and 128x128@2x.png; the 32 x 32 one is the drawing", flush=True)
    check_ico()
    print("ok - icon.ico holds 16, 32, 48 and 256 px PNG images", flush=True)
    check_icns()
    print("ok - icon.icns holds 16 to 256 px PNG images", flush=True)
