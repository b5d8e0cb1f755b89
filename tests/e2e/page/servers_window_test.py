"""The Servers view and the Settings dialog in the real window (WebKitWebDriver under Xvfb) with the
real core against the node-opcua peer, driven as a user would: find the server, save a secured
endpoint with the peer's user, see it connected, move it into a new group and out again, rename and
delete the group, switch the monitor mode to Polling, commit number fields, disconnect and remove;
then, through a tampering proxy in front of the peer, keep the typed address when the endpoint list
names an impostor (which is never contacted) or a host that cannot be reached. The dialog asks the
address typed: a server that names a host this client cannot resolve (peers of the test's own)
connects, a FindServers answer rewritten to name an impostor sends it nothing, and a server that a
discovery server lists is reached at its own address, shown before the save. A search started by
Enter keeps the keyboard in the dialog, and Escape closes it.

  servers_window_test.py <vellora-testapp> [screenshot folder]
The peer's port is read from the file named by VELLORA_PEER_PORT_FILE."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from harness import PATIENCE, Page, free_port, skip, wait_until, window_session  # noqa: E402

TESTAPP = sys.argv[1]
SHOTS = sys.argv[2] if len(sys.argv) > 2 else None
ENTER = "\ue007"
CONTROL = "\ue009"
ESCAPE = "\ue00c"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peer", "peer.py")
UNRESOLVABLE = "plc-17.line4.invalid"
GREEN = "rgb(63, 185, 80)"


class ServersPage(Page):
    def __init__(self, driver, display):
        super().__init__(driver, SHOTS)
        self.display = display

    def xdo(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env={**os.environ, "DISPLAY": self.display.name}, check=True,
                       timeout=PATIENCE)
        time.sleep(0.03)


def typed(text):
    return [step for ch in text for step in ({"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch})]


def move(x, y, duration=0):
    return {"type": "pointerMove", "x": x, "y": y, "origin": "viewport", "duration": duration}


def row(name):
    """The connection row whose name cell holds `name` (a selector the page can answer)."""
    return f".draggable-row[data-name='{name}']"


def find_the_server(page, url):
    """In the open dialog: FindServers on `url` (typed, then Enter) and the first server picked, which
    asks it for its endpoints."""
    page.type("#conn-url", url, clear=True)
    page.type("#conn-url", ENTER)
    wait_until("the peer in the discovered servers",
               lambda: page.script("return !!document.querySelector('.connection-modal button.result-item')"))
    page.click(".connection-modal button.result-item")


def choose_endpoint(page, policy_and_mode, url_start=""):
    """Waits for the endpoint whose policy ends with `policy_and_mode` ("#None / None") and whose URL
    starts with `url_start`, and chooses it."""
    wanted = ("(e) => e.querySelector('.r-name')?.textContent.endsWith(arguments[0])"
              " && e.querySelector('.r-sub')?.textContent.startsWith(arguments[1])")
    wait_until("the endpoints", lambda: page.script(
        f"return [...document.querySelectorAll('.connection-modal button.result-item')].some({wanted})",
        policy_and_mode, url_start))
    page.script(f"""
        document.querySelector('#wanted-endpoint')?.removeAttribute('id');
        const item = [...document.querySelectorAll('.connection-modal button.result-item')].find({wanted});
        item.id = 'wanted-endpoint';
        item.scrollIntoView({{ block: 'nearest' }});""", policy_and_mode, url_start)
    page.painted()
    page.click("#wanted-endpoint")
    assert "selected" in page.script("return document.querySelector('#wanted-endpoint').className")


def find_and_save_a_secured_endpoint(page, port):
    page.click(".view-servers .view-header [aria-label='new connection']")
    page.element(".connection-modal")
    find_the_server(page, f"opc.tcp://127.0.0.1:{port}/")
    choose_endpoint(page, "#Basic256Sha256 / SignAndEncrypt")
    # A name holding a character that turns the text around it is refused with the core's text,
    # before anything is dialled.
    page.type("#conn-name", "Peer \u202eSE")
    page.click(".connection-modal [aria-label=save]")
    wait_until("the refusal", lambda: "invalid connection name 'Peer \ufffdSE'" in (page.text(".connection-modal .dialog-error") or ""))
    assert page.core("list_connections") == []
    page.shot("connection-name-refused")
    page.script("document.querySelector('#conn-name').scrollIntoView({ block: 'nearest' })")
    page.type("#conn-name", "Peer SE", clear=True)
    page.type("#conn-user", "user1")
    page.type("#conn-password", "password1")
    page.shot("connection-dialog")
    page.click(".connection-modal [aria-label=save]")
    wait_until("the dialog closed", lambda: page.text(".connection-modal") is None)
    page.script("for (const r of document.querySelectorAll('.draggable-row')) r.dataset.name = r.querySelector('.cell-name').textContent;")
    wait_until("the row connected", lambda: page.script(
        "const r = [...document.querySelectorAll('.draggable-row')].find((r) => r.querySelector('.cell-name').textContent === 'Peer SE');"
        "return r && r.querySelector('.badge').textContent === '● connected';"))
    badge = page.script(
        "const b = [...document.querySelectorAll('.draggable-row')].find((r) => r.querySelector('.cell-name').textContent === 'Peer SE').querySelector('.badge');"
        "return [b.className, getComputedStyle(b).color];")
    assert badge == ["badge green", GREEN], badge
    # The typed password went to the core once: nothing in the page holds it.
    leaks = page.script("return [document.documentElement.outerHTML.includes('password1'),"
                        " JSON.stringify(Object.assign({}, localStorage)).includes('password1'),"
                        " [...document.querySelectorAll('input')].some((i) => i.value === 'password1')]")
    assert leaks == [False, False, False], leaks
    conns = page.core("list_connections")
    assert [(c["name"], c["security_mode"], c["username"], c["has_password"], c["connected"]) for c in conns] == \
        [("Peer SE", "SignAndEncrypt", "user1", True, True)], conns
    # The view's scrolling body has its slot's size in pixels: a row's changing status repaints there.
    wait_until("the body on its slot", lambda: page.fills_its_slot(".view-servers .fixed-body"))
    page.shot("servers-connected")
    if SHOTS:  # the other two views on the connected peer, for the eye
        page.click(".conn-item")
        wait_until("the Browser view", lambda: page.script("return document.querySelectorAll('.view-keep')[1].classList.contains('on')"))
        page.shot("browser")
        page.click(".sidebar-nav .nav-item:nth-child(3)")
        wait_until("the Monitors view", lambda: page.script("return document.querySelectorAll('.view-keep')[2].classList.contains('on')"))
        page.shot("monitors")
        page.click(".sidebar-nav .nav-item:nth-child(1)")


def group_drag_rename_delete(page):
    page.click(".group-add-row [aria-label='new group']")
    # A name holding a character that turns the text around it is refused with the core's text.
    page.type(".group-add-input", "Line \u202eA" + ENTER)
    wait_until("the refusal", lambda: "invalid group name 'Line \ufffdA'" in (page.text(".servers-error") or ""))
    assert page.core("list_groups") == []
    page.shot("servers-group-name-refused")
    page.type(".group-add-input", "Line A" + ENTER, clear=True)
    wait_until("the group", lambda: page.script(
        "return [...document.querySelectorAll('.group-header')].some((e) => e.textContent === 'Line A')"))

    def drag_to_header(header_text):
        # The web view runs a drag through the toolkit's own drag and drop, which only input from the
        # X server itself drives: the drag is made with xdotool on the window's screen position.
        page.script("for (const r of document.querySelectorAll('.draggable-row')) r.dataset.name = r.querySelector('.cell-name').textContent;"
                    "window.__dragStarted = false;"
                    "document.addEventListener('dragstart', () => (window.__dragStarted = true), { capture: true, once: true });")
        rect = page.call("GET", "/window/rect")
        ox, oy = rect["x"], rect["y"]
        x, y = page.center(row("Peer SE") + " .drag-handle-cell")
        page.xdo("mousemove", ox + x, oy + y)
        page.xdo("mousedown", 1)
        for i in range(1, 8):
            page.xdo("mousemove", ox + x + 4 * i, oy + y + 3 * i)
        wait_until("the drag's start", lambda: page.script("return window.__dragStarted"))
        # The section without a group appears while a row is dragged; its header is only then there.
        wait_until(f"the header {header_text}", lambda: page.script(
            "return [...document.querySelectorAll('.group-header-row')].some((r) => r.textContent.includes(arguments[0]))", header_text))
        page.script("""const h = [...document.querySelectorAll('.group-header-row')]
                         .find((r) => r.textContent.includes(arguments[0])); h.id = 'drop-here';""", header_text)
        hx, hy = page.center("#drop-here")
        sx, sy = x + 28, y + 21
        for i in range(1, 11):
            page.xdo("mousemove", ox + sx + (hx - sx) * i // 10, oy + sy + (hy - sy) * i // 10)
        # Motion drives the drag: wiggle over the header until the page has marked it.
        deadline, i = time.monotonic() + PATIENCE, 0
        while time.monotonic() < deadline:
            if page.script("return !!document.querySelector('.group-header-row.drag-over')"):
                break
            page.xdo("mousemove", ox + hx + (i % 2) * 6, oy + hy)
            i += 1
            time.sleep(0.1)
        target = page.script("return document.querySelector('.group-header-row.drag-over')?.textContent ?? null")
        page.xdo("mouseup", 1)
        wait_until("the drag's end", lambda: page.script("return !document.querySelector('.drag-over')"))
        page.script("const h = document.querySelector('#drop-here'); if (h) h.removeAttribute('id');")
        return target

    target = drag_to_header("Line A")
    assert target and "Line A" in target, f"drop target while dragging: {target}"
    wait_until("moved into the group", lambda: page.core("list_connections")[0]["group"] == "Line A")
    wait_until("no ungrouped section", lambda: page.script("return document.querySelectorAll('.group-header-row').length") == 1)
    page.shot("servers-grouped")

    name = page.center(".group-header")
    page.pointer(move(*name), {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                 {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0})
    page.element(".group-rename-input")
    wait_until("the rename input focused", lambda: page.script(
        "return document.activeElement === document.querySelector('.group-rename-input')"))
    # The keyboard as a user types: select all, the new name, Enter (leaving the field commits).
    page.keys({"type": "keyDown", "value": CONTROL}, {"type": "keyDown", "value": "a"}, {"type": "keyUp", "value": "a"},
              {"type": "keyUp", "value": CONTROL}, *typed("Line B" + ENTER))
    wait_until("renamed", lambda: page.text(".group-header") == "Line B")
    assert page.core("list_groups") == ["Line B"]
    assert page.core("list_connections")[0]["group"] == "Line B"

    target = drag_to_header("ungrouped")
    assert target and "ungrouped" in target, f"drop target while dragging: {target}"
    wait_until("moved out of the group", lambda: page.core("list_connections")[0]["group"] == "")

    x, y = page.center(".group-header-row")
    page.pointer(move(x, y))
    page.click(".group-header-row [aria-label='delete group']")
    wait_until("the group deleted", lambda: page.core("list_groups") == [])
    wait_until("only the ungrouped section", lambda: page.script(
        "return [...document.querySelectorAll('.group-header')].map((e) => e.textContent)") == ["ungrouped"])


def settings_polling_and_number_fields(page):
    page.click(".sidebar-settings")
    page.element("#setting-connect_timeout_secs")
    page.shot("settings-general")
    assert page.script("return document.querySelector('#setting-poll_interval_ms').disabled") is True

    # A scroll that brings the button into view must be over before the menu opens, or it closes it.
    page.script("document.querySelector('.settings-modal .select').scrollIntoView({ block: 'nearest' })")
    page.painted()
    page.click(".settings-modal .select")
    page.element(".select-menu")
    page.shot("settings-choice-open")
    page.script("""const o = [...document.querySelectorAll('.select-option')].find((e) => e.textContent === 'Polling');
                   o.id = 'polling-option';""")
    page.click("#polling-option")
    wait_until("polling stored", lambda: page.core("get_connection_settings")["monitor_mode"] == "polling")
    wait_until("poll interval enabled", lambda: page.script("return !document.querySelector('#setting-poll_interval_ms').disabled"))
    assert page.text(".settings-modal .select .select-label") == "Polling"
    # The connected connection followed the switch: still open, its session in polling mode.
    conns = page.core("list_connections")
    assert [(c["connected"], c["status"]) for c in conns] == [(True, "connected")], conns

    page.type("#setting-connect_timeout_secs", "1e3" + ENTER, clear=True)
    wait_until("shows 5", lambda: page.value("#setting-connect_timeout_secs") == "5")
    wait_until("stored 5", lambda: page.core("get_connection_settings")["connect_timeout_secs"] == 5)
    page.type("#setting-request_timeout_secs", "abc" + ENTER, clear=True)
    wait_until("restored", lambda: page.value("#setting-request_timeout_secs") == "60")
    page.type("#setting-poll_interval_ms", "250" + ENTER, clear=True)
    wait_until("poll interval stored", lambda: page.core("get_connection_settings")["poll_interval_ms"] == 250)
    stored = page.core("get_connection_settings")
    assert stored == {"connect_timeout_secs": 5, "request_timeout_secs": 60, "session_timeout_secs": 60,
                      "connect_retries": 3, "monitor_mode": "polling", "poll_interval_ms": 250}, stored

    page.click(".settings-tab:nth-of-type(2)")
    wait_until("About", lambda: page.text(".about-fact dd") == "0.2")
    page.shot("settings-about")
    page.click(".settings-tab:nth-of-type(3)")
    wait_until("Updates", lambda: page.text(".update-status") is not None)
    page.shot("settings-updates")
    page.click(".settings-modal .modal-close")
    wait_until("closed", lambda: page.text(".settings-modal") is None)


def disconnect_and_remove(page):
    page.script("for (const r of document.querySelectorAll('.draggable-row')) r.dataset.name = r.querySelector('.cell-name').textContent;")
    page.click(row("Peer SE") + " [aria-label=disconnect]")
    wait_until("disconnected", lambda: page.script(
        "const b = document.querySelector('.draggable-row .badge'); return b && b.textContent === '○ disconnected' && b.className === 'badge';"))
    assert page.core("list_connections")[0]["connected"] is False
    page.click(".draggable-row [aria-label=remove]")
    wait_until("the empty state", lambda: page.text(".view-servers .empty-state .title") == "no servers configured")
    assert page.core("list_connections") == []
    page.shot("servers-empty")


def visible_windows(page):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True, text=True,
                           env={**os.environ, "DISPLAY": page.display.name}, timeout=PATIENCE)
    return set(found.stdout.split())


def the_hint_goes_with_the_save(page, port):
    """The toolkit's hint of the save button ("save", shown while the pointer rests on it) leaves the
    screen with the dialog, whether the save is a click or Enter in the name field. The pointer and the
    keys are the X server's own, as a user's are: only they reach the toolkit that shows the hint."""
    for name, press in (("Hint click", ("click", 1)), ("Hint enter", ("key", "Return"))):
        page.click(".view-servers .view-header [aria-label='new connection']")
        page.element(".connection-modal")
        find_the_server(page, f"opc.tcp://127.0.0.1:{port}/")
        choose_endpoint(page, "#None / None")
        page.type("#conn-name", name)
        before = visible_windows(page)
        rect = page.call("GET", "/window/rect")
        x, y = page.center(".connection-modal [aria-label=save]")
        page.xdo("mousemove", rect["x"] + x - 12, rect["y"] + y)
        page.xdo("mousemove", rect["x"] + x, rect["y"] + y)
        hints = wait_until("the save button's hint", lambda: visible_windows(page) - before)
        if press[0] == "key":
            page.script("document.querySelector('#conn-name').focus()")
        page.xdo(*press)
        wait_until("the dialog closed", lambda: page.text(".connection-modal") is None)
        wait_until("the hint gone with it", lambda: not (visible_windows(page) & hints))
        page.xdo("mousemove", 1, 1)
    names = [c["name"] for c in page.core("list_connections")]
    assert sorted(names) == ["Hint click", "Hint enter"], names
    for conn in page.core("list_connections"):
        page.core("remove_connection", {"connId": conn["id"]})


class TamperProxy:
    """The tampering proxy (vellora-tamper-proxy) in front of the peer: its endpoint lists name
    `advertised` in every endpoint (none: as the peer wrote them); `options` rewrite its FindServers
    answers (see the program)."""

    def __init__(self, binary, upstream, advertised, *options):
        self.proc = subprocess.Popen([binary, str(upstream), advertised, *options], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), f"the proxy said {line!r}"
        self.port = int(line.split()[1])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=PATIENCE)


class CountingListener:
    """Where the impostor would listen: counts the connections it accepts and closes each at once."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(timeout=PATIENCE)


def save_and_settle(page, impostor):
    """Saves the dialog; once the save has ended, nothing reached the impostor and the dialog closed
    without an error."""
    page.click(".connection-modal [aria-label=save]")
    wait_until("the save's end", lambda: page.script(
        "return !document.querySelector('.connection-modal') || !!document.querySelector('.connection-modal .dialog-error')"))
    assert impostor.accepted == 0, f"{impostor.accepted} connection(s) reached the impostor"
    assert page.text(".connection-modal .dialog-error") is None, page.text(".connection-modal .dialog-error")
    wait_until("the dialog closed", lambda: page.text(".connection-modal") is None)


def wait_connected(page, name, mode):
    wait_until(f"{name} connected with {mode}", lambda: [
        (c["connected"], c["security_mode"]) for c in page.core("list_connections") if c["name"] == name] == [(True, mode)])


def tampered_endpoint_lists(page, port, proxy_binary):
    """A proxy at the typed address whose endpoint list names an impostor on another port: the dialog
    shows the address that will be dialled, the connection keeps the typed address, and the impostor
    is never contacted, on save and on a later edit. A server that advertises a host it cannot be
    reached at connects through the typed address, with None and with a signed user session."""
    # The Settings step left a 5 s connect time-out: back to the defaults, as a loaded machine needs.
    page.core("set_connection_settings", {"settings": {
        "connect_timeout_secs": 20, "request_timeout_secs": 60, "session_timeout_secs": 60,
        "connect_retries": 3, "monitor_mode": "subscription", "poll_interval_ms": 1000}})
    impostor = CountingListener()
    nobody = free_port()
    tampering = TamperProxy(proxy_binary, port, f"opc.tcp://127.0.0.1:{impostor.port}")
    hidden = TamperProxy(proxy_binary, port, f"opc.tcp://127.0.0.2:{nobody}/UA/Hidden")
    try:
        page.click(".view-servers .view-header [aria-label='new connection']")
        page.element(".connection-modal")
        find_the_server(page, f"opc.tcp://127.0.0.1:{tampering.port}/")
        choose_endpoint(page, "#Basic256Sha256 / SignAndEncrypt")
        asked = page.value("#conn-url")
        assert asked.startswith(f"opc.tcp://127.0.0.1:{tampering.port}"), asked
        assert page.text(".connection-modal .dialled-address .dialled-url") == f"opc.tcp://127.0.0.1:{tampering.port}"
        page.type("#conn-name", "Tampered")
        page.type("#conn-user", "user1")
        page.type("#conn-password", "password1")
        page.shot("dialog-dialled-address")
        save_and_settle(page, impostor)
        wait_connected(page, "Tampered", "SignAndEncrypt")
        saved = [(c["url"], c["endpoint_url"]) for c in page.core("list_connections") if c["name"] == "Tampered"]
        assert saved == [(asked, f"opc.tcp://127.0.0.1:{impostor.port}")], saved

        # Editing the open connection without fetching again: reopened at the kept address.
        page.script("for (const r of document.querySelectorAll('.draggable-row')) r.dataset.name = r.querySelector('.cell-name').textContent;")
        page.click(row("Tampered") + " [aria-label=edit]")
        page.element(".connection-modal .dialled-address")
        assert page.text(".connection-modal .dialled-address .dialled-url") == f"opc.tcp://127.0.0.1:{tampering.port}"
        page.shot("dialog-edit-dialled-address")
        save_and_settle(page, impostor)
        wait_connected(page, "Tampered", "SignAndEncrypt")

        page.click(".view-servers .view-header [aria-label='new connection']")
        page.element(".connection-modal")
        find_the_server(page, f"opc.tcp://127.0.0.1:{hidden.port}/")
        choose_endpoint(page, "#None / None")
        hidden_asked = page.value("#conn-url")
        assert page.text(".connection-modal .dialled-address .dialled-url") == f"opc.tcp://127.0.0.1:{hidden.port}/UA/Hidden"
        page.type("#conn-name", "Hidden")
        save_and_settle(page, impostor)
        wait_connected(page, "Hidden", "None")
        # Fetched again in the edit and saved as a signed user session.
        page.script("for (const r of document.querySelectorAll('.draggable-row')) r.dataset.name = r.querySelector('.cell-name').textContent;")
        page.click(row("Hidden") + " [aria-label=edit]")
        page.element(".connection-modal")
        find_the_server(page, page.value("#conn-url"))
        choose_endpoint(page, "#Basic256Sha256 / Sign")
        page.type("#conn-user", "user1")
        page.type("#conn-password", "password1")
        save_and_settle(page, impostor)
        wait_connected(page, "Hidden", "Sign")
        hidden_row = [(c["url"], c["endpoint_url"], c["username"]) for c in page.core("list_connections") if c["name"] == "Hidden"]
        assert hidden_row == [(hidden_asked, f"opc.tcp://127.0.0.2:{nobody}/UA/Hidden", "user1")], hidden_row
        page.shot("servers-behind-proxies")
        for conn in page.core("list_connections"):
            page.core("remove_connection", {"connId": conn["id"]})
        assert impostor.accepted == 0, f"{impostor.accepted} connection(s) reached the impostor"
    finally:
        tampering.close()
        hidden.close()
        impostor.close()


def open_dialog(page, editing=None):
    """Opens the connection dialog: for a new connection, or to edit the row named `editing`."""
    if editing is None:
        page.click(".view-servers .view-header [aria-label='new connection']")
    else:
        page.script("for (const r of document.querySelectorAll('.draggable-row')) r.dataset.name = r.querySelector('.cell-name').textContent;")
        page.click(row(editing) + " [aria-label=edit]")
    page.element(".connection-modal")


def keyboard_after_a_search(page, port):
    """A search started by Enter in the URL field, or by Enter on the "find servers" button, which is
    disabled while it runs: the focus stays in the dialog (on the URL field), and Escape closes it."""
    opener = ".view-servers .view-header [aria-label='new connection']"
    for start in ("the URL field", "the find button"):
        page.click(opener)
        page.element(".connection-modal")
        type_url(page, f"opc.tcp://127.0.0.1:{port}/")
        if start == "the find button":
            page.script("document.querySelector('.connection-modal .find-btn').focus()")
        page.keys(*typed(ENTER))
        wait_until("the discovered servers",
                   lambda: page.script("return !!document.querySelector('.connection-modal button.result-item')"))
        page.painted()
        focus = page.script("const a = document.activeElement;"
                            "return a?.closest('.connection-modal') ? '#' + a.id : a?.tagName ?? null")
        assert focus == "#conn-url", f"after Enter on {start} the focus is on {focus}"
        page.shot("dialog-focus-after-a-search" + ("-by-the-button" if start == "the find button" else ""))
        page.keys(*typed(ESCAPE))
        wait_until(f"closed by Escape after Enter on {start}", lambda: page.text(".connection-modal") is None)


class OwnPeer:
    """A peer of this test's own, started with `options` (in the background until `wait`)."""

    def __init__(self, *options):
        self.dir = tempfile.mkdtemp(prefix="vellora-peer-")
        self.proc = subprocess.Popen([sys.executable, PEER, "start", self.dir, *options], stdout=subprocess.DEVNULL)
        self.port = None

    def wait(self):
        assert self.proc.wait(timeout=600) == 0, "the peer did not start"
        with open(os.path.join(self.dir, "peer.port")) as f:
            self.port = int(f.read().strip())
        return self

    def stop(self):
        self.proc.wait(timeout=600)
        subprocess.run([sys.executable, PEER, "stop", self.dir], check=True, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


def pick_server(page, name=None):
    """Picks the discovered server named `name` (the first when None) and waits until its endpoints
    or an error are shown."""
    page.script("""
        const item = [...document.querySelectorAll('.connection-modal button.result-item')]
          .find((e) => arguments[0] === null || e.querySelector('.r-name').textContent === arguments[0]);
        item.id = 'wanted-server';""", name)
    page.click("#wanted-server")
    wait_until("the endpoints or an error", lambda: page.script(
        "return !document.querySelector('.connection-modal .braille-label') && ("
        "[...document.querySelectorAll('.connection-modal .label')].some((e) => e.textContent.startsWith('endpoints'))"
        " || !!document.querySelector('.connection-modal .dialog-error'))"))
    page.script("document.querySelector('#wanted-server')?.removeAttribute('id')")


def type_url(page, url):
    """Replaces the URL field's text by `url` as a user does (select all, type): a field cleared by
    WebDriver alone can get its old text back from a render of the dialog before the first key."""
    page.script("document.querySelector('#conn-url').focus()")
    page.keys({"type": "keyDown", "value": CONTROL}, {"type": "keyDown", "value": "a"}, {"type": "keyUp", "value": "a"},
              {"type": "keyUp", "value": CONTROL}, *typed(url))
    assert page.value("#conn-url") == url, page.value("#conn-url")


def search(page, url):
    """FindServers on `url` in the open dialog; answers the servers found as [name, discovery URLs]."""
    type_url(page, url)
    page.keys(*typed(ENTER))
    wait_until("the discovered servers or an error", lambda: page.script(
        "return !!document.querySelector('.connection-modal button.result-item, .connection-modal .dialog-error')"))
    assert page.text(".connection-modal .dialog-error") is None, f"{url}: {page.text('.connection-modal .dialog-error')}"
    return page.script("return [...document.querySelectorAll('.connection-modal button.result-item')]"
                       ".map((e) => [e.querySelector('.r-name').textContent, e.querySelector('.r-sub').textContent])")


def note_in_sight(page):
    """Whether the dialled-address note lies inside the dialog body's visible part."""
    return page.script("""
        const note = document.querySelector('.connection-modal .dialled-address')?.getBoundingClientRect();
        const body = document.querySelector('.connection-modal .modal-body').getBoundingClientRect();
        return !!note && note.top >= body.top - 1 && note.bottom <= body.bottom + 1;""")


def show_note(page):
    page.script("document.querySelector('.connection-modal .dialled-address')?.scrollIntoView({ block: 'nearest' })")
    page.painted()


def dialled_note(page):
    return page.script("const d = document.querySelector('.connection-modal .dialled-address');"
                       "return d ? [...d.children].slice(1).map((e) => e.textContent) : null")


def unresolvable_host_names(page, peers):
    """Servers that name a host this client cannot resolve in their discovery and endpoint URLs, alone
    and with a reachable name listed second, are asked and saved at the address typed, and connect.
    (The peer that names both lists its endpoints under both names; one that names the reachable
    name is chosen, as a user would.)"""
    for peer, shot, endpoint_host in peers:
        open_dialog(page)
        typed_url = f"opc.tcp://127.0.0.1:{peer.port}/"
        found = search(page, typed_url)
        assert len(found) == 1 and found[0][1].startswith(f"opc.tcp://{UNRESOLVABLE}:{peer.port}"), found
        pick_server(page)
        assert page.text(".connection-modal .dialog-error") is None, page.text(".connection-modal .dialog-error")
        assert page.value("#conn-url") == typed_url
        choose_endpoint(page, "#Basic256Sha256 / SignAndEncrypt", f"opc.tcp://{endpoint_host}:")
        note = dialled_note(page)
        assert note == (None if endpoint_host == "127.0.0.1" else [
            typed_url.rstrip("/"), f"the server names opc.tcp://{UNRESOLVABLE}:{peer.port}, which is not dialled"]), note
        page.type("#conn-name", shot)
        page.type("#conn-user", "user1")
        page.type("#conn-password", "password1")
        show_note(page)
        page.shot(f"dialog-{shot}")
        page.click(".connection-modal [aria-label=save]")
        wait_until("the save's end", lambda: page.script(
            "return !document.querySelector('.connection-modal') || !!document.querySelector('.connection-modal .dialog-error')"))
        assert page.text(".connection-modal .dialog-error") is None, page.text(".connection-modal .dialog-error")
        wait_connected(page, shot, "SignAndEncrypt")
        saved = [c["url"] for c in page.core("list_connections") if c["name"] == shot]
        assert saved == [typed_url], saved
    page.shot("servers-unresolvable-names")
    for conn in page.core("list_connections"):
        page.core("remove_connection", {"connId": conn["id"]})


def tampered_find_servers(page, port, proxy_binary):
    """A proxy at the typed address that rewrites FindServers to name an impostor: the impostor sees
    no connection, on a save with a password and on a later edit, and the connection keeps the
    typed address. A discovery server (the proxy answering as one) that lists the peer besides
    itself, at a name that cannot be resolved and then at its own address: the peer is reached at
    its own address, which the dialog shows, and an edit that would move a connection there says
    so before it saves."""
    impostor = CountingListener()
    tampering = TamperProxy(proxy_binary, port, "", "--discovery-urls", f"opc.tcp://127.0.0.1:{impostor.port}/")
    own = f"opc.tcp://127.0.0.1:{port}/"
    discovery = TamperProxy(proxy_binary, port, "", "--discovery-server", "urn:vellora:test:discovery",
                            "--discovery-urls", f"opc.tcp://{UNRESOLVABLE}:{port}/,{own}")
    try:
        typed_url = f"opc.tcp://127.0.0.1:{tampering.port}/"
        open_dialog(page)
        found = search(page, typed_url)
        assert [sub for _, sub in found] == [f"opc.tcp://127.0.0.1:{impostor.port}/"], found
        pick_server(page)
        assert impostor.accepted == 0, f"{impostor.accepted} connection(s) reached the impostor"
        choose_endpoint(page, "#Basic256Sha256 / SignAndEncrypt")
        assert page.value("#conn-url") == typed_url and dialled_note(page) is None, dialled_note(page)
        page.type("#conn-name", "Rewritten")
        page.type("#conn-user", "user1")
        page.type("#conn-password", "password1")
        page.shot("dialog-find-servers-rewritten")
        save_and_settle(page, impostor)
        wait_connected(page, "Rewritten", "SignAndEncrypt")
        saved = [c["url"] for c in page.core("list_connections") if c["name"] == "Rewritten"]
        assert saved == [typed_url], saved
        # Fetched again in an edit: no move, nothing to the impostor.
        open_dialog(page, "Rewritten")
        search(page, page.value("#conn-url"))
        pick_server(page)
        choose_endpoint(page, "#Basic256Sha256 / SignAndEncrypt")
        assert dialled_note(page) is None, dialled_note(page)
        save_and_settle(page, impostor)
        wait_connected(page, "Rewritten", "SignAndEncrypt")

        # A discovery server listing the peer: asked at its discovery URLs in turn, the unresolvable
        # name first; the second answers and is shown as the address dialled.
        listed_at = f"opc.tcp://127.0.0.1:{discovery.port}/"
        open_dialog(page)
        found = search(page, listed_at)
        assert [name for name, _ in found] == ["Vellora test discovery server", found[1][0]] and len(found) == 2, found
        pick_server(page, found[1][0])
        assert page.text(".connection-modal .dialog-error") is None, page.text(".connection-modal .dialog-error")
        choose_endpoint(page, "#None / None")
        note = dialled_note(page)
        assert note == [own[:-1], f"listed by the discovery server at {listed_at}"], note
        page.type("#conn-name", "Listed")
        show_note(page)
        page.shot("dialog-listed-by-a-discovery-server")
        save_and_settle(page, impostor)
        wait_connected(page, "Listed", "None")
        saved = [c["url"] for c in page.core("list_connections") if c["name"] == "Listed"]
        assert saved == [own], saved

        # Editing the connection at the rewriting proxy through the discovery server would move it
        # to the peer's own address: the dialog says so before the save.
        open_dialog(page, "Rewritten")
        found = search(page, listed_at)
        pick_server(page, found[1][0])
        choose_endpoint(page, "#Basic256Sha256 / SignAndEncrypt")
        note = dialled_note(page)
        assert note == [own[:-1], f"listed by the discovery server at {listed_at}",
                        f"saving moves this connection from {typed_url}"], note
        wait_until("the move in sight", lambda: note_in_sight(page))
        page.shot("dialog-edit-moves")
        page.click(".connection-modal .modal-foot [aria-label=cancel]")
        wait_until("the dialog closed", lambda: page.text(".connection-modal") is None)
        assert [c["url"] for c in page.core("list_connections") if c["name"] == "Rewritten"] == [typed_url]
        for conn in page.core("list_connections"):
            page.core("remove_connection", {"connId": conn["id"]})
        assert impostor.accepted == 0, f"{impostor.accepted} connection(s) reached the impostor"
    finally:
        tampering.close()
        discovery.close()
        impostor.close()


def main():
    port_file = os.environ.get("VELLORA_PEER_PORT_FILE")
    if not port_file or not os.path.exists(port_file):
        skip("the peer is not running (VELLORA_PEER_PORT_FILE)")
    with open(port_file) as f:
        port = int(f.read().strip())
    proxy_binary = os.environ.get("VELLORA_TAMPER_PROXY")
    if not shutil.which("xdotool"):
        skip("xdotool is not installed")
    # Peers of the test's own that name a host this client cannot resolve: start them while the
    # first journeys run (application URIs of their own: each has a certificate of its own).
    unresolvable = [(OwnPeer("--advertised-host", UNRESOLVABLE, "--application-uri", "urn:vellora:peer:behind-a-name"),
                     "unresolvable-name", UNRESOLVABLE),
                    (OwnPeer("--advertised-host", UNRESOLVABLE, "--advertised-host", "127.0.0.1",
                             "--application-uri", "urn:vellora:peer:two-names"), "reachable-name-second", "127.0.0.1")]
    try:
        journeys(port, proxy_binary, unresolvable)
    finally:
        for peer, _, _ in unresolvable:
            peer.stop()


def journeys(port, proxy_binary, unresolvable):
    with window_session(TESTAPP) as (driver, display):
        page = ServersPage(driver, display)
        page.call("POST", "/window/rect", {"width": 1280, "height": 800})
        wait_until("the Servers view", lambda: page.text(".view-servers .empty-state .title") == "no servers configured")
        find_and_save_a_secured_endpoint(page, port)
        print("ok - found the peer, saved SignAndEncrypt with user1, row connected with a green badge", flush=True)
        group_drag_rename_delete(page)
        print("ok - dragged into a new group, renamed it, dragged out, deleted it", flush=True)
        settings_polling_and_number_fields(page)
        print("ok - Polling stored with the connection still open; 1e3 stores 5, abc restores", flush=True)
        disconnect_and_remove(page)
        print("ok - disconnected and removed", flush=True)
        the_hint_goes_with_the_save(page, port)
        print("ok - the save button's hint leaves with the dialog on a click and on Enter", flush=True)
        keyboard_after_a_search(page, port)
        print("ok - Enter in the URL field and on the find button keep the focus in the dialog; Escape closes it", flush=True)
        if proxy_binary:
            tampered_endpoint_lists(page, port, proxy_binary)
            print("ok - an endpoint list naming an impostor kept the typed address and the impostor got nothing;"
                  " a server advertising an unreachable host connected", flush=True)
            tampered_find_servers(page, port, proxy_binary)
            print("ok - FindServers naming an impostor: nothing reached it and the typed address was kept;"
                  " a server listed by a discovery server was reached at its own address, shown, and a move said", flush=True)
        else:
            print("ok # SKIP tampered endpoint lists: VELLORA_TAMPER_PROXY is not set", flush=True)
        unresolvable_host_names(page, [(peer.wait(), shot, host) for peer, shot, host in unresolvable])
        print("ok - servers naming an unresolvable host, alone and before a reachable one, connected at the typed address",
              flush=True)


if __name__ == "__main__":
    main()
