#!/usr/bin/env python3
"""Prints how long the real window takes to show the rows of a folder with 2000 children, from the
moment the core's browse answer reaches the tree (its mark "vellora:children-answer") to the frame after the rows are in the document
(the rows in view are drawn; the rest stand in as blank space). Real core, real peer
(tests/peer, folder Addr.Big), WebKitWebDriver under Xvfb. Not a test: it only prints.

    python3 bench/page/tree_window.py build/src/vellora-testapp [runs]
"""
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "shell"))
from harness import Display, UserDirs, WebDriver, wait_until  # noqa: E402

PEER = os.path.join(HERE, "..", "..", "tests", "peer", "peer.py")
NONE = "http://opcfoundation.org/UA/SecurityPolicy#None"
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
    state = tempfile.mkdtemp(prefix="vellora-bench-peer-")
    subprocess.run([sys.executable, PEER, "start", state], check=True, stdout=subprocess.DEVNULL)
    display = Display(1280, 800)
    dirs = UserDirs()
    try:
        with open(os.path.join(state, "peer.port")) as f:
            url = f"opc.tcp://127.0.0.1:{f.read().strip()}"
        driver = WebDriver(binary, dirs.env(display), args=["--automation"])
        try:
            wait_until("the page", lambda: driver.script("return !!document.querySelector('.sidebar')"))
            answer = driver.invoke("connect", {"name": "peer", "url": url, "endpointUrl": url, "securityPolicy": NONE,
                                               "username": "", "password": ""})
            assert "ok" in answer, answer
            driver.script("location.reload()")
            wait_until("the connection", lambda: driver.script(
                "const r = [...document.querySelectorAll('.conn-item')].find((r) => r.textContent.includes('peer'));"
                "if (r) r.click(); return !!r;"))
            open_row = ("const r = [...document.querySelectorAll('.tree-row')].find((r) => r.title === arguments[0]);"
                        "if (r && r.querySelector('.tree-twist').textContent === '+') r.querySelector('.tree-twist').click();"
                        "return !!r;")
            wait_until("the Addr folder", lambda: driver.script(open_row, "ns=1;s=Addr"))
            wait_until("the wide folder", lambda: driver.script(
                "const r = [...document.querySelectorAll('.tree-row')].find((r) => r.title === arguments[0]);"
                "return r && r.querySelector('.tree-twist').textContent === '+';", WIDE), timeout=30)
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
                wait_until("the wide folder again", lambda: driver.script(
                    "const r = [...document.querySelectorAll('.tree-row')].find((r) => r.title === arguments[0]);"
                    "return r && r.querySelector('.tree-twist').textContent === '+';", WIDE), timeout=60)
            print(f"median: answer -> painted rows {statistics.median(rows):.1f} ms "
                  f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)")
        finally:
            driver.close()
    finally:
        dirs.close()
        display.close()
        subprocess.run([sys.executable, PEER, "stop", state], stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
