#!/usr/bin/env python3
"""Prints how long the real window takes to show the rows of a folder with 2000 children, from the
moment the core's browse answer reaches the tree (its mark "vellora:children-answer") to the frame after the rows are in the document
(the rows in view are drawn; the rest stand in as blank space). Real core, real peer
(tests/peer, folder Addr.Big), WebKitWebDriver under Xvfb. Not a test: it only prints.

    python3 bench/page/tree_window.py build/src/vellora-testapp [runs]
"""
import os
import statistics
import sys

from peer_window import connected_window, wait_until
WIDE = "ns=1;s=Addr.Big"

MEASURE = """
const done = arguments[arguments.length - 1];
performance.clearMarks('vellora:children-answer');
const answeredAt = () => performance.getEntriesByName('vellora:children-answer')[0]?.startTime;
const row = [...document.querySelectorAll('.tree-row')].find((r) => r.title === '%s');
row.querySelector('.tree-twist').click();
const tick = () => {
  const drawn = document.querySelectorAll('.tree-row[title^="%s."]').length;
  if (answeredAt() !== undefined && drawn >= 20) {
    const inDocument = performance.now() - answeredAt();
    requestAnimationFrame(() => setTimeout(() => done([inDocument, performance.now() - answeredAt(), drawn]), 0));
  } else requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
""" % (WIDE, WIDE)


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with connected_window(binary) as driver:
        open_row = ("const r = [...document.querySelectorAll('.tree-row')].find((r) => r.title === arguments[0]);"
                    "if (r && r.querySelector('.tree-twist').textContent === '+') r.querySelector('.tree-twist').click();"
                    "return !!r;")
        wait_until("the Addr folder", lambda: driver.script(open_row, "ns=1;s=Addr"))
        wide_closed = ("const r = [...document.querySelectorAll('.tree-row')].find((r) => r.title === arguments[0]);"
                       "return r && r.querySelector('.tree-twist').textContent === '+';")
        wait_until("the wide folder", lambda: driver.script(wide_closed, WIDE), timeout=30)
        rows = []
        for i in range(runs):
            in_doc, painted, drawn = driver._call("POST", f"/session/{driver.session}/execute/async",
                                                  {"script": MEASURE, "args": []}, timeout=60)
            rows.append(painted)
            print(f"run {i + 1}: 2000 children, answer -> rows in the document {in_doc:6.1f} ms, "
                  f"-> painted {painted:6.1f} ms ({drawn} rows drawn)", flush=True)
            # Close it and reload the tree, so the next run loads the children again.
            driver.script("[...document.querySelectorAll('.tree-row')].find((r) => r.title === arguments[0])"
                          ".querySelector('.tree-twist').click();"
                          "document.querySelector('[aria-label=\"refresh tree\"]').click();", WIDE)
            wait_until("the Addr folder again", lambda: driver.script(open_row, "ns=1;s=Addr"), timeout=60)
            wait_until("the wide folder again", lambda: driver.script(wide_closed, WIDE), timeout=60)
        # Where the window composites (a GPU), its first long list also sets up the compositor's
        # tiles for the tree's scroller, once; later runs show the page alone.
        warm = rows[1:] or rows
        print(f"first run {rows[0]:.1f} ms; median of the later runs: answer -> painted rows {statistics.median(warm):.1f} ms "
              f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)")


if __name__ == "__main__":
    main()
