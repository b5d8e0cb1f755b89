"""Shared pieces of the real-window tests: a private X server, a window manager, temporary user
directories, a minimal WebDriver client for WebKitWebDriver. Everything listens on loopback or on
Unix sockets only, and every wait is bounded. The bounds are generous: a wait ends as soon as its
state holds, and on a machine loaded many times over its cores a window takes minutes to start."""
import atexit
import base64
import contextlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77  # ctest SKIP_RETURN_CODE


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


# How long a state may take to come about before a test gives up on it.
PATIENCE = 120.0


def wait_until(what, condition, timeout=PATIENCE, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


class Display:
    """Xvfb on a free display number (Unix socket only), with openbox when it is installed so that
    maximize and move behave as on a desktop."""

    def __init__(self, width=1920, height=1080):
        if not shutil.which("Xvfb"):
            skip("Xvfb is not installed")
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0",
             f"{width}x{height}x24"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + PATIENCE
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.xvfb.kill()
            skip("Xvfb did not start")
        self.name = ":" + number.decode().strip()
        self.wm = None
        if shutil.which("openbox"):
            self.wm = subprocess.Popen(["openbox"], env={**os.environ, "DISPLAY": self.name},
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if shutil.which("xdotool"):
                # Windows made before the manager has taken the display would not be managed.
                try:
                    wait_until("the window manager", self._managed)
                except AssertionError:
                    self.close()  # the caller gets no display to close
                    raise
            else:
                time.sleep(0.5)

    def _managed(self):
        """Whether a window manager runs on the display (it answers for its desktops). A question
        that takes long on a loaded machine is no answer yet: the caller asks again."""
        try:
            return subprocess.run(["xdotool", "get_num_desktops"], env={**os.environ, "DISPLAY": self.name},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=30).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def close(self):
        for p in (self.wm, self.xvfb):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()


class UserDirs:
    """HOME and the XDG directories of one run, in a temporary folder."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vellora-e2e-")
        self.config = os.path.join(self.root, "config")
        self.state_file = os.path.join(self.config, "com.tammerloft.vellora", ".window-state.json")

    def env(self, display, **extra):
        # No session bus of the caller's: the program would keep its passwords in that keyring.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("XDG_") and k != "DBUS_SESSION_BUS_ADDRESS"}
        env.update(HOME=self.root, XDG_CONFIG_HOME=self.config,
                   XDG_DATA_HOME=os.path.join(self.root, "data"),
                   XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                   XDG_RUNTIME_DIR=self.root, DISPLAY=display.name)
        env.update(extra)
        return env

    def write_state(self, record):
        os.makedirs(os.path.dirname(self.state_file), exist_ok=True)
        with open(self.state_file, "w") as f:
            json.dump({"main": record}, f)

    def read_state(self):
        with open(self.state_file) as f:
            return json.load(f)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """Just enough of the WebDriver protocol: a session that starts the program, scripts, and the
    end of the session."""

    def __init__(self, binary, env, args=(), output=None):
        """`output`: a file that takes what the driver and the program it starts write (under
        automation the program writes there each navigation it refused or finished)."""
        if not shutil.which("WebKitWebDriver"):
            skip("WebKitWebDriver is not installed")
        self.port = free_port()
        sink = open(output, "ab") if output else subprocess.DEVNULL
        try:
            self.driver = subprocess.Popen(
                ["WebKitWebDriver", f"--port={self.port}", "--host=local"], env=env,
                stdout=sink, stderr=subprocess.STDOUT if output else subprocess.DEVNULL)
        finally:
            if output:
                sink.close()
        self.base = f"http://127.0.0.1:{self.port}"
        wait_until("the driver", self._up)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        self.session = self._call("POST", "/session", caps, timeout=2 * PATIENCE)["sessionId"]

    def _up(self):
        try:
            self._call("GET", "/status", timeout=10)
            return True
        except (OSError, urllib.error.URLError):
            return False

    def _call(self, method, path, body=None, timeout=2 * PATIENCE):
        # A command answers when the window has handled it: on a loaded machine a key sequence or
        # a script took more than 30 s. Only a failure waits the whole bound.
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.code} {e.read()[:500]!r}") from None

    def script(self, source, *args):
        return self._call("POST", f"/session/{self.session}/execute/sync",
                          {"script": source, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls a command through the page bridge; answers {"ok": value} or {"err": text}."""
        return self._call("POST", f"/session/{self.session}/execute/async", {
            "script": "const [cmd, args, done] = arguments;"
                      "window.__VELLORA__.invoke(cmd, args).then("
                      "  (ok) => done({ok}), (err) => done({err}));",
            "args": [cmd, args if args is not None else {}]})

    def close(self):
        try:
            self._call("DELETE", f"/session/{self.session}", timeout=10)
        except (AssertionError, OSError, urllib.error.URLError):
            pass
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(5)
            except subprocess.TimeoutExpired:
                self.driver.kill()


class Page:
    """The page of a driver session, as the window tests drive it: scripts, elements, pointer and key
    actions, texts, screenshots and core commands through the page's bridge. A test adds what only it
    needs in a subclass."""

    ELEMENT = "element-6066-11e4-a52f-4a187ae6ca15"

    def __init__(self, driver, shots=None):
        self.driver = driver
        # Screenshots go to `shots`, or to a folder of the run's own that goes with it: every run
        # takes them, so one the driver does not answer fails the test rather than a run by hand.
        if shots is None:
            shots = tempfile.mkdtemp(prefix="vellora-shots-")
            atexit.register(shutil.rmtree, shots, True)
        self.shots = shots
        self.base = f"/session/{driver.session}"

    def script(self, source, *args):
        return self.driver.script(source, *args)

    def call(self, method, path, body=None):
        return self.driver._call(method, self.base + path, body)

    def painted(self):
        """Returns once the page has drawn two frames: what was set off before (a scroll) is handled."""
        self.call("POST", "/execute/async", {
            "script": "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
            "args": []})

    def fills_its_slot(self, selector):
        """Whether the scrolling body `selector` (a components/FixedBody) has its slot's inner size in
        pixels and lies on it: what changes inside it is then laid out and repainted there alone."""
        return self.script("""const b = document.querySelector(arguments[0]), s = b && b.parentElement;
            if (!s || !s.classList.contains('view-body-slot') || s.clientWidth === 0) return false;
            const br = b.getBoundingClientRect(), sr = s.getBoundingClientRect();
            return b.style.width === s.clientWidth + 'px' && b.style.height === s.clientHeight + 'px'
              && br.left === sr.left && br.top === sr.top;""", selector)

    def reload(self):
        """Loads the page again (it reads its lists at start) and returns once the new one answers."""
        # The reload is deferred to the page's next task so that this script answers first (a page
        # unloaded under a running script fails the call); the wait below is on the new page's state.
        self.script("window.__before_reload = true; setTimeout(() => location.reload(), 0);")

        def reloaded():
            try:
                return self.script("return !window.__before_reload && !!document.querySelector('.sidebar')")
            except AssertionError:
                return False  # the reload unloaded the page under the script: ask the new one

        wait_until("the reloaded page", reloaded)

    def element(self, selector):
        wait_until(selector, lambda: self.script("return !!document.querySelector(arguments[0])", selector))
        found = self.call("POST", "/element", {"using": "css selector", "value": selector})
        return found.get(self.ELEMENT) or found.get("ELEMENT") or next(iter(found.values()))

    def click(self, selector):
        self.call("POST", f"/element/{self.element(selector)}/click", {})

    def type(self, selector, text, clear=False):
        element = self.element(selector)
        if clear:
            self.call("POST", f"/element/{element}/clear", {})
        self.call("POST", f"/element/{element}/value", {"text": text})

    def text(self, selector):
        return self.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)

    def value(self, selector):
        return self.script("return document.querySelector(arguments[0]).value", selector)

    def label(self, selector):
        return self.script("const e = document.querySelector(arguments[0]); return e ? e.title : null;", selector)

    def center(self, selector):
        return self.script("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                           "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];", selector)

    def actions(self, *sources):
        """Performs the input sources' actions, then releases whatever they still hold."""
        self.call("POST", "/actions", {"actions": list(sources)})
        self.call("DELETE", "/actions")

    def pointer(self, *steps, release=True):
        source = {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": list(steps)}
        if release:  # releasing also lets go of a held button, so a drag keeps it until its end
            self.actions(source)
        else:
            self.call("POST", "/actions", {"actions": [source]})

    def keys(self, *steps):
        self.actions({"type": "key", "id": "keyboard", "actions": list(steps)})

    # Without a GPU the shell has WebKit draw without compositing; a screenshot is then taken only
    # once the page has drawn its next frame, and a page at rest draws none: the screenshot never
    # answered. While it is taken, a pixel in the window's corner changes its (all but transparent)
    # shade every 50 ms, so frames keep coming; it goes once the screenshot is in.
    FRAMES_ON = """
        const tick = document.createElement('div');
        tick.id = 'vellora-shot-tick';
        tick.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;' +
                             'z-index:2147483647;background:rgba(0,0,0,0.004)';
        document.documentElement.appendChild(tick);
        let odd = false;
        tick.dataset.timer = setInterval(() => {
          odd = !odd;
          tick.style.background = odd ? 'rgba(0,0,0,0.008)' : 'rgba(0,0,0,0.004)';
        }, 50);"""
    FRAMES_OFF = """
        const tick = document.getElementById('vellora-shot-tick');
        if (tick) { clearInterval(Number(tick.dataset.timer)); tick.remove(); }"""

    def shot(self, name):
        self.script(self.FRAMES_ON)
        try:
            png = self.call("GET", "/screenshot")
        finally:
            self.script(self.FRAMES_OFF)
        with open(os.path.join(self.shots, f"{name}.png"), "wb") as f:
            f.write(base64.b64decode(png))

    # Whether each element of a list (a script's expression) can be reached: scrolled into view by
    # its scrolling boxes, it lies inside the window and the point at its centre hits it (nothing
    # covers it). A box that clips without scrolling (overflow hidden) must not have moved more than
    # a pixel: a script can scroll it, a user cannot. The scrolled boxes go back to where they were. Answers the
    # elements that could not, each as its text, title or class.
    UNREACHABLE = """
        const unreachable = [];
        for (const el of arguments[0]) {
          const boxes = [];
          for (let p = el.parentElement; p; p = p.parentElement) boxes.push([p, p.scrollLeft, p.scrollTop]);
          el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
          const r = el.getBoundingClientRect();
          const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
          // innerWidth and innerHeight are whole pixels of a window that, zoomed, may hold a fraction more.
          const inside = r.width > 0 && r.height > 0 && r.left >= -1 && r.top >= -1
            && r.right <= innerWidth + 1 && r.bottom <= innerHeight + 1;
          // (A pixel is rounding: a box sized in whole pixels from a slot a fraction smaller.)
          const clipped = boxes.filter(([p, left, top]) => {
            const s = getComputedStyle(p);
            return (Math.abs(p.scrollLeft - left) > 1 && !/auto|scroll/.test(s.overflowX))
              || (Math.abs(p.scrollTop - top) > 1 && !/auto|scroll/.test(s.overflowY));
          }).map(([p, left, top]) => [p.className, p.scrollLeft - left, p.scrollTop - top]);
          if (!inside || clipped.length || !hit || !(hit === el || el.contains(hit)))
            unreachable.push([el.title || el.getAttribute('aria-label') || el.textContent || el.className,
                              [r.left, r.top, r.right, r.bottom].map(Math.round),
                              hit ? hit.tagName + '.' + hit.getAttribute('class') : null, clipped]);
          for (const [p, left, top] of boxes) { p.scrollLeft = left; p.scrollTop = top; }
        }
        return unreachable;"""

    def unreachable(self, elements):
        """`elements`: a script expression giving a list of elements. See UNREACHABLE."""
        return self.script(f"return (function () {{ {self.UNREACHABLE} }}).call(null, {elements})")

    def core(self, cmd, args=None):
        answer = self.driver.invoke(cmd, args)
        assert "ok" in answer, f"{cmd}: {answer}"
        return answer["ok"]


# Saves nodes of one connection through the page's bridge, a hundred calls at a time, and starts
# monitoring them when asked: thousands of rows in seconds, where the views would take minutes.
SAVE_NODES = """
const [connId, nodes, start, done] = arguments;
const V = window.__VELLORA__;
(async () => {
  for (let i = 0; i < nodes.length; i += 100) {
    const saved = await Promise.all(nodes.slice(i, i + 100).map((n) => V.invoke("save_node", {
      connId, monitorId: "", nodeId: n.nodeId, browseName: n.browseName, displayName: n.displayName,
      dataType: n.dataType })));
    if (start) await Promise.all(saved.map((n) => V.invoke("start_monitoring", { id: n.id })));
  }
  done(true);
})().catch((e) => done(String(e)));
"""


def save_nodes(driver, conn_id, nodes, start):
    """`nodes`: records of nodeId, browseName, displayName and dataType. The first save of a
    connection without a group makes one ("default"); the others join it."""
    driver._call("POST", f"/session/{driver.session}/timeouts", {"script": int(4 * PATIENCE * 1000)})
    ok = driver._call("POST", f"/session/{driver.session}/execute/async",
                      {"script": SAVE_NODES, "args": [conn_id, nodes, start]}, timeout=4 * PATIENCE)
    assert ok is True, ok


@contextlib.contextmanager
def window_session(binary, args=("--automation",)):
    """A private display, temporary user directories and a driver session that started `binary`;
    all three end with the block."""
    display = Display()
    dirs = UserDirs()
    try:
        driver = WebDriver(binary, dirs.env(display), args=args)
        try:
            yield driver, display
        finally:
            driver.close()
    finally:
        dirs.close()
        display.close()
