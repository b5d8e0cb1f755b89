"""The page tells the truth, through the real window (WebKitWebDriver under Xvfb) with the real core
against a node-opcua peer of this test's own, so the server can be stopped and started again:
a value with an Uncertain status reads yellow with its whole text and status as the hint; an Int64 row takes
"-9007199254740993" and a String row an empty text; a wrong password's error is in sight at once;
with the server stopped the rows stop reading as live and the connection shows its red badge
without any click, and after connect they are live again; a server that comes back while the
session still tries shows as open again without any click. The Monitors view is drawn at
940 x 600, 1280 x 800 and at 200 % zoom, and its row buttons can be reached.

  live_state_window_test.py <vellora-testapp> [screenshot folder]"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from harness import free_port, skip, wait_until, window_session  # noqa: E402
from servers_window_test import CONTROL, ENTER, Page, typed  # noqa: E402

TESTAPP = sys.argv[1]
SHOTS = sys.argv[2] if len(sys.argv) > 2 else None
PEER = os.path.join(HERE, "..", "..", "peer", "peer.py")
NONE = "http://opcfoundation.org/UA/SecurityPolicy#None"
YELLOW = "rgb(227, 179, 65)"
BACKSPACE = "\ue003"
ROWS = "[...document.querySelectorAll('.monitor-table tbody tr')]"


class Peer:
    """The peer on one fixed port, stopped and started again by the test."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vellora-peer-")
        self.port = free_port()

    def start(self):
        subprocess.run([sys.executable, PEER, "start", self.dir, "--port", str(self.port)], check=True, timeout=120,
                       stdout=subprocess.DEVNULL)

    def stop(self):
        subprocess.run([sys.executable, PEER, "stop", self.dir], check=True, timeout=60)


def row(name):
    return f"{ROWS}.find((tr) => tr.children[1].textContent === {name!r})"


def set_retries(page, retries):
    """Sessions opened from now on give up after `retries` attempts to get a lost server back."""
    settings = page.core("get_connection_settings")
    settings["connect_retries"] = retries
    page.core("set_connection_settings", {"settings": settings})


def open_monitors(page, peer):
    url = f"opc.tcp://127.0.0.1:{peer.port}"
    # The first loss ends the session at once, so the user's connect is what brings it back.
    set_retries(page, 0)
    conn = page.core("connect", {"name": "peer", "url": url, "endpointUrl": url, "securityPolicy": NONE,
                                 "username": "", "password": ""})
    group = page.core("create_monitor", {"connId": conn["id"], "name": "truth"})
    for node, name, data_type in [("Status.Uncertain", "Uncertain", "Double"), ("Scalar.Int64", "Int64", "Int64"),
                                  ("Writable.String", "String", "String"), ("Dynamic.Counter", "Counter", "UInt32")]:
        page.core("save_node", {"connId": conn["id"], "monitorId": group["id"], "nodeId": f"ns=1;s={node}",
                                "browseName": name, "displayName": name, "dataType": data_type})
    # The page reads its lists at start: a reload shows the connection and the group. Monitoring
    # starts only then, from the page: a value that never changes arrives once, when it starts.
    page.reload()
    page.click(".conn-item")
    page.click(".sidebar-nav .nav-item:nth-child(3)")
    wait_until("four rows", lambda: page.script(f"return {ROWS}.length === 4"))
    page.click(".view-monitors [aria-label='make all live']")
    wait_until("four live rows", lambda: page.script(
        f"return {ROWS}.length === 4 && {ROWS}.every((tr) => !!tr.querySelector('.cell-value'))"))
    return conn


def uncertain_value(page):
    look = page.script(f"const v = {row('Uncertain')}.querySelector('.cell-value');"
                       "return [v.className, getComputedStyle(v).color, v.title, v.textContent];")
    assert look[:3] == ["cell-value flash uncertain", YELLOW, look[3] + "\nUncertainLastUsableValue"], look


def edit_row(page, name, text):
    page.script(f"{row(name)}.querySelector('.value-display').id = 'edit-me'")
    page.click("#edit-me")
    page.script("document.querySelector('#edit-me')?.removeAttribute('id')")
    page.element(".value-edit .input")
    # As a user: select the draft, delete it, type the new text (the edit's input has the focus).
    page.keys({"type": "keyDown", "value": CONTROL}, *typed("a"), {"type": "keyUp", "value": CONTROL},
              *typed(BACKSPACE), *typed(text), *typed(ENTER))
    try:
        wait_until(f"the {name} edit to end", lambda: page.script("return !document.querySelector('.value-edit')"))
    except AssertionError:
        raise AssertionError(f"the {name} edit of {text!r} stays open: " + str(page.script(
            "const e = document.querySelector('.value-edit'); return [e.querySelector('input').value, e.textContent];")))


def read_exactly(page, conn, node_id):
    """The node's value as the core answers it, through the bridge's JSON text (a script's numbers
    would round 64-bit integers)."""
    answer = page.call("POST", "/execute/async", {
        "script": "const [args, done] = arguments;"
                  "window.__VELLORA__.invokeRaw('read_node_values', JSON.stringify(args)).then(done, (e) => done('error ' + e));",
        "args": [{"connId": conn["id"], "nodeIds": [node_id]}]})
    assert not answer.startswith("error "), answer
    return json.loads(answer)[0]["value"]


def writes_the_part_allows(page, conn):
    edit_row(page, "Int64", "-9007199254740993")
    assert read_exactly(page, conn, "ns=1;s=Scalar.Int64") == -9007199254740993
    edit_row(page, "String", "some text")
    edit_row(page, "String", "")
    assert read_exactly(page, conn, "ns=1;s=Writable.String") == ""


def buttons_in_window(page, what):
    """Every row's buttons and the group's delete button can be reached (the table scrolls sideways
    where it is wider than the view)."""
    assert page.script("return !!document.querySelector('.view-monitors [aria-label=\"delete monitor group\"]')")
    out = page.unreachable(f"[...{ROWS}.flatMap((tr) => [...tr.querySelectorAll('button')]),"
                           " document.querySelector('.view-monitors [aria-label=\"delete monitor group\"]')]")
    assert not out, f"buttons out of reach at {what}: {out}"


def sizes_and_zoom(page):
    for width, height in [(940, 600), (1280, 800)]:
        page.call("POST", "/window/rect", {"width": width, "height": height})
        wait_until(f"{width} px", lambda: page.script("return window.innerWidth") == width)
        page.painted()
        buttons_in_window(page, f"{width} x {height}")
        # An Int64 value stays on one line.
        lines = page.script(f"const v = {row('Int64')}.querySelector('.cell-value'); return v.getClientRects().length;")
        assert lines == 1, lines
        page.shot(f"monitors-{width}")
    for _ in range(10):
        page.keys({"type": "keyDown", "value": CONTROL}, *typed("="), {"type": "keyUp", "value": CONTROL})
    wait_until("200 %", lambda: page.text(".zoom-chip") == "200%")
    page.painted()
    buttons_in_window(page, "200 %")
    page.shot("monitors-zoom200")
    page.keys({"type": "keyDown", "value": CONTROL}, *typed("0"), {"type": "keyUp", "value": CONTROL})
    wait_until("100 %", lambda: page.text(".zoom-chip") is None)


LIVE = f"{ROWS}.every((tr) => tr.querySelector('.icon-btn').title === 'stop monitoring')"
NOT_LIVE = f"""{ROWS}.every((tr) => tr.querySelector('.icon-btn').title === 'will resume when the connection is active'
                                  && tr.children[4].textContent === '—')
             && !document.querySelector('.view-monitors .view-actions .braille-label')
             && document.querySelector('.view-monitors .path').textContent.startsWith('0 live')"""
COUNTER = f"{row('Counter')}?.querySelector('.cell-value')?.textContent"


def stop_and_see_it(page, peer, what):
    """Stops the server and waits, without a click, for the rows to stop reading as live; prints how
    long the core and the page took."""
    peer.stop()
    started = time.monotonic()
    wait_until("the core to see it", lambda: not page.core("list_connections")[0]["connected"])
    print(f"# {what}: the core read the connection as lost {time.monotonic() - started:.1f} s after the server stopped",
          flush=True)
    wait_until("the rows no longer live", lambda: page.script(f"return {NOT_LIVE};"))
    print(f"# {what}: the page showed it {time.monotonic() - started:.1f} s after the server stopped", flush=True)


def live_again(page):
    wait_until("the rows live again", lambda: page.script(
        f"""return {LIVE}
             && document.querySelector('.view-monitors .view-actions .braille-label')?.textContent === 'streaming'
             && !!{COUNTER};"""))
    first = page.script(f"return {COUNTER}")
    wait_until("Counter to count again", lambda: page.script(f"return {COUNTER}") not in (None, first))


def lost_and_back(page, peer):
    page.click(".sidebar-nav .nav-item:nth-child(3)")
    wait_until("the rows live", lambda: page.script(f"return {LIVE}"))
    page.shot("monitors-live")
    stop_and_see_it(page, peer, "given up")
    page.shot("monitors-lost")
    page.click(".sidebar-nav .nav-item:nth-child(1)")
    badge = page.script("const b = document.querySelector('.servers-table .draggable-row .badge'); return [b.className, b.textContent];")
    assert badge[0] == "badge red" and badge[1].startswith("● error: connection lost: "), badge
    page.shot("servers-lost")
    peer.start()
    # The session opened now rides out the next outage.
    set_retries(page, 10)
    page.click(".servers-table .draggable-row [aria-label='connect']")
    wait_until("connected again", lambda: page.script(
        "return document.querySelector('.servers-table .draggable-row .badge')?.className === 'badge green'"))
    page.click(".sidebar-nav .nav-item:nth-child(3)")
    live_again(page)


def back_by_itself(page, peer):
    stop_and_see_it(page, peer, "still trying")
    page.shot("monitors-trying")
    peer.start()
    live_again(page)
    page.shot("monitors-back")
    page.click(".sidebar-nav .nav-item:nth-child(1)")
    badge = page.script("const b = document.querySelector('.servers-table .draggable-row .badge'); return [b.className, b.textContent];")
    assert badge == ["badge green", "● connected"], badge


def wrong_password_in_sight(page, peer):
    page.call("POST", "/window/rect", {"width": 1280, "height": 800})
    page.click(".sidebar-nav .nav-item:nth-child(1)")
    page.click(".view-servers .view-header [aria-label='new connection']")
    page.type("#conn-url", f"opc.tcp://127.0.0.1:{peer.port}/", clear=True)
    page.type("#conn-url", ENTER)
    wait_until("the peer", lambda: page.script("return !!document.querySelector('.connection-modal .result-item')"))
    page.click(".connection-modal .result-item")
    wait_until("the endpoints", lambda: page.script(
        "const e = [...document.querySelectorAll('.connection-modal .result-item')]"
        "  .find((e) => e.querySelector('.r-name').textContent.endsWith('#Basic256Sha256 / SignAndEncrypt'));"
        "if (e) e.id = 'wanted-endpoint'; return !!e;"))
    page.click("#wanted-endpoint")
    page.type("#conn-user", "user1")
    page.type("#conn-password", "not the password")
    page.click(".connection-modal [aria-label=save]")
    wait_until("the error line", lambda: page.script("return !!document.querySelector('.dialog-error')"))
    page.painted()
    seen = page.script("""const b = document.querySelector('.connection-modal .modal-body').getBoundingClientRect();
        const e = document.querySelector('.dialog-error').getBoundingClientRect();
        return e.height > 10 && e.top >= b.top && e.bottom <= b.bottom + 1;""")
    page.shot("dialog-wrong-password")
    assert seen, "the error line is out of sight"
    page.click(".connection-modal .modal-foot [aria-label=cancel]")
    page.click(".sidebar-nav .nav-item:nth-child(3)")


def main():
    if not os.path.isdir(os.path.join(HERE, "..", "..", "peer", "node_modules", "node-opcua")):
        skip("tests/peer/node_modules is missing")
    peer = Peer()
    peer.start()
    try:
        with window_session(TESTAPP) as (driver, display):
            page = Page(driver, SHOTS)
            page.call("POST", "/window/rect", {"width": 1280, "height": 800})
            wait_until("the page", lambda: page.script("return !!document.querySelector('.sidebar')"))
            conn = open_monitors(page, peer)
            uncertain_value(page)
            print("ok - an Uncertain value reads yellow with its whole text and status as the hint", flush=True)
            writes_the_part_allows(page, conn)
            print("ok - Int64 -9007199254740993 and an empty String are written", flush=True)
            sizes_and_zoom(page)
            print("ok - the row buttons can be reached at 940 x 600, 1280 x 800 and 200 %", flush=True)
            wrong_password_in_sight(page, peer)
            print("ok - a wrong password's error line is in sight", flush=True)
            lost_and_back(page, peer)
            print("ok - a stopped server shows without a click; after connect the rows are live again", flush=True)
            back_by_itself(page, peer)
            print("ok - a server back while the session tries shows as open again without a click", flush=True)
    finally:
        peer.stop()


if __name__ == "__main__":
    main()
