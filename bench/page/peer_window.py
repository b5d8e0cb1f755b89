"""The real window connected to a peer of its own, for the page's benchmarks: starts the peer
(tests/peer), Xvfb and the program through WebKitWebDriver, connects, and reloads the page so that
it shows the connection. `setup(driver, conn_id)` runs between the connect and the reload."""
import contextlib
import glob
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "shell"))
from harness import Display, Page, UserDirs, WebDriver, save_nodes, wait_until  # noqa: E402,F401

PEER = os.path.join(HERE, "..", "..", "tests", "peer", "peer.py")
NONE = "http://opcfoundation.org/UA/SecurityPolicy#None"


def web_process_cpu(home):
    """CPU milliseconds used so far by the threads of the web processes of the program started
    with this HOME, by thread name ("WebKitWebProces" is the page's main thread; "llvmpipe-N" and
    "Skia..." draw for the compositor when it runs on software OpenGL). Web processes of other
    programs on the machine are left out (WebKit does not keep them below the program's process,
    so they are told apart by their environment). CPU time is a steadier figure than the delay of
    a timer on a machine that is busy."""
    out = {}
    mine = {}
    for task in glob.glob("/proc/[0-9]*/task/[0-9]*/stat"):
        pid = task.split('/')[2]
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            if pid not in mine:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    mine[pid] = f"HOME={home}".encode() in f.read().split(b"\0")
            if not mine[pid]:
                continue
            with open(task) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        ms = (int(fields[11]) + int(fields[12])) * 1000 // os.sysconf("SC_CLK_TCK")
        out[name] = out.get(name, 0) + ms
    return out


@contextlib.contextmanager
def connected_window(binary, setup=None):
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
            driver.home = dirs.root
            if setup:
                setup(driver, answer["ok"]["id"])
            Page(driver).reload()
            wait_until("the connection", lambda: driver.script(
                "const r = [...document.querySelectorAll('.conn-item')].find((r) => r.textContent.includes('peer'));"
                "if (r) r.click(); return !!r;"), timeout=120)
            yield driver
        finally:
            driver.close()
    finally:
        dirs.close()
        display.close()
        subprocess.run([sys.executable, PEER, "stop", state], stdout=subprocess.DEVNULL)
