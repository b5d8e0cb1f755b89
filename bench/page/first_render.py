#!/usr/bin/env python3
"""Prints how long the real window takes to show the page: from the start of the program to the
page's first render, and within the page from the start of its navigation to the first render and
to the first drawn frame. Runs the program under Xvfb through WebKitWebDriver (the shell tests'
harness); a few runs, each printed, then the median. Not a test: it only prints.

    python3 bench/page/first_render.py build/src/vellora-testapp [runs]
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "shell"))
from harness import Display, UserDirs, WebDriver, wait_until  # noqa: E402

MARKS = """
const mark = (n) => { const e = performance.getEntriesByName(n)[0]; return e ? e.startTime : null; };
return [performance.timeOrigin, mark('vellora:first-render'), mark('vellora:first-frame')];"""


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    display = Display()
    rows = []
    try:
        for i in range(runs):
            dirs = UserDirs()
            started = time.time() * 1000
            driver = WebDriver(binary, dirs.env(display), args=["--automation"])
            try:
                origin, render, frame = wait_until(
                    "the first frame", lambda: (lambda m: m if m[2] is not None else None)(driver.script(MARKS)))
                total = origin + render - started
                rows.append((total, render, frame))
                print(f"run {i + 1}: program start -> first render {total:7.1f} ms (incl. driver start-up); "
                      f"navigation -> first render {render:6.1f} ms, -> first frame {frame:6.1f} ms", flush=True)
            finally:
                driver.close()
                dirs.close()
    finally:
        display.close()
    med = [statistics.median(col) for col in zip(*rows)]
    print(f"median: program start -> first render {med[0]:.1f} ms; navigation -> first render {med[1]:.1f} ms, "
          f"-> first frame {med[2]:.1f} ms")


if __name__ == "__main__":
    main()
