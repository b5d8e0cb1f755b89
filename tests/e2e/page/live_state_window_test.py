"""The page tells the truth, through the real window (WebKitWebDriver under Xvfb) with the real core
against a node-opcua peer of this test's own, so the server can be stopped and started again:
a value with an Uncertain status reads yellow with its whole text and status as the hint; an Int64 row takes
"-9007199254740993" and a String row an empty text; a wrong password's error is in sight at once;
with the server stopped the rows stop reading as live and the connection shows its red badge
without any click, and after connect they are live again; a server that comes back while the
session still tries shows as open again without any click. The Monitors view is drawn at
940 x 600, 1280 x 800 and at 200 % zoom, and its row buttons can be reached. A snapshot's
null String is not written back by an upload. Each dialog is used by keyboard alone: the focus
moves in, Tab stays in, Escape closes and gives the focus back, Enter in a field saves. With the
server paused (SIGSTOP), a value's age keeps growing; once the session notices, the connection
reads "reconnecting (attempt N of 3)", and then why it gave up.

  live_state_window_test.py <vellora-testapp> [screenshot folder]"""
import json
import os
import re
import signal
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
TAB = "\ue004"
ESCAPE = "\ue00c"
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

    def signal(self, sig):
        with open(os.path.join(self.dir, "peer.pid")) as f:
            os.kill(int(f.read().strip()), sig)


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
                                  ("Writable.String", "String", "String"), ("Dynamic.Counter", "Counter", "UInt32"),
                                  ("Page.Note", "Note", "String")]:
        page.core("save_node", {"connId": conn["id"], "monitorId": group["id"], "nodeId": f"ns=1;s={node}",
                                "browseName": name, "displayName": name, "dataType": data_type})
    # The page reads its lists at start: a reload shows the connection and the group. Monitoring
    # starts only then, from the page: a value that never changes arrives once, when it starts.
    page.reload()
    page.click(".conn-item")
    page.click(".sidebar-nav .nav-item:nth-child(3)")
    wait_until("five rows", lambda: page.script(f"return {ROWS}.length === 5"))
    page.click(".view-monitors [aria-label='make all live']")
    wait_until("five live rows", lambda: page.script(
        f"return {ROWS}.length === 5 && {ROWS}.every((tr) => !!tr.querySelector('.cell-value'))"))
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


FOCUS_IN = "return !!document.activeElement?.closest({dialog!r})"


def press(page, *keys):
    page.keys(*[step for key in keys for step in typed(key)])


def keyboard_round(page, dialog, opener, first=None):
    """The dialog `dialog`, opened by Enter on the focused `opener`: the focus is in it (on `first`
    when given), stays in it for a round of Tabs and Shift+Tabs, and Escape closes it and gives the
    focus back to `opener`."""
    wait_until(f"{dialog} open", lambda: page.script(f"return !!document.querySelector({dialog!r})"))
    wait_until(f"the focus in {dialog}", lambda: page.script(FOCUS_IN.format(dialog=dialog)))
    if first:
        assert page.script(f"return document.activeElement.matches({first!r})"), page.script(
            "return document.activeElement.outerHTML.slice(0, 120)")
    for i in range(14):
        press(page, TAB)
        assert page.script(FOCUS_IN.format(dialog=dialog)), f"Tab {i + 1} left {dialog}: " + page.script(
            "return document.activeElement.outerHTML.slice(0, 120)")
    page.keys({"type": "keyDown", "value": "\ue008"}, *typed(TAB), *typed(TAB), {"type": "keyUp", "value": "\ue008"})
    assert page.script(FOCUS_IN.format(dialog=dialog)), f"Shift+Tab left {dialog}"
    press(page, ESCAPE)
    wait_until(f"{dialog} closed by Escape", lambda: page.script(f"return !document.querySelector({dialog!r})"))
    assert page.script(f"return document.activeElement === document.querySelector({opener!r})"), page.script(
        "return document.activeElement.outerHTML.slice(0, 120)")


def choose_endpoint(page, peer, ending):
    """In the connection dialog: finds the peer and chooses its endpoint whose name ends with `ending`."""
    page.type("#conn-url", f"opc.tcp://127.0.0.1:{peer.port}/", clear=True)
    page.type("#conn-url", ENTER)
    wait_until("the peer", lambda: page.script("return !!document.querySelector('.connection-modal .result-item')"))
    page.click(".connection-modal .result-item")
    wait_until("the endpoints", lambda: page.script(
        "const e = [...document.querySelectorAll('.connection-modal .result-item')]"
        f"  .find((e) => e.querySelector('.r-name').textContent.endsWith({ending!r}));"
        "if (e) e.id = 'wanted-endpoint'; return !!e;"))
    page.click("#wanted-endpoint")


def open_by_keys(page, opener, *keys):
    page.script(f"document.querySelector({opener!r}).focus()")
    press(page, *(keys or (ENTER,)))


def dialogs_by_keyboard(page, peer):
    # Settings, from the sidebar.
    opener = ".sidebar-settings"
    open_by_keys(page, opener)
    keyboard_round(page, ".settings-modal", opener)
    # The connection dialog: the name field has the focus, and Enter there saves.
    page.click(".sidebar-nav .nav-item:nth-child(1)")
    opener = ".view-servers .view-header [aria-label='new connection']"
    open_by_keys(page, opener)
    keyboard_round(page, ".connection-modal", opener, first="#conn-name")
    open_by_keys(page, opener)
    wait_until("the name field focused", lambda: page.script("return document.activeElement?.id === 'conn-name'"))
    page.shot("dialog-connection-focus")
    press(page, *"by keys")
    choose_endpoint(page, peer, "#None / None")
    page.script("document.querySelector('#conn-name').focus()")
    press(page, ENTER)
    wait_until("saved by Enter", lambda: page.script("return !document.querySelector('.connection-modal')"))
    assert [c["name"] for c in page.core("list_connections")].count("by keys") == 1
    wait_until("the focus back on the opener", lambda: page.script(
        f"return document.activeElement === document.querySelector({opener!r})"))
    added = next(c["id"] for c in page.core("list_connections") if c["name"] == "by keys")
    page.script("[...document.querySelectorAll('.servers-table .draggable-row')]"
                "  .find((tr) => tr.querySelector('.cell-name').textContent === 'by keys')"
                "  .querySelector('[aria-label=remove]').click()")
    wait_until("removed", lambda: all(c["id"] != added for c in page.core("list_connections")))
    # The create and delete dialogs of a monitor group, from the group's choice list.
    page.click(".sidebar-nav .nav-item:nth-child(3)")
    opener = ".view-monitors .toolbar-right [aria-haspopup=listbox]"
    open_by_keys(page, opener, ENTER, "\ue015", "\ue015", ENTER)
    keyboard_round(page, ".modal-create", opener, first="#monitor-group-name")
    open_by_keys(page, opener, ENTER, "\ue015", "\ue015", ENTER)
    wait_until("the name field focused", lambda: page.script("return document.activeElement?.id === 'monitor-group-name'"))
    press(page, *"by keys", ENTER)
    wait_until("created by Enter", lambda: page.script(
        "return !document.querySelector('.modal-create') && document.querySelector('.view-monitors .path').textContent.endsWith('by keys')"))
    opener = ".view-monitors [aria-label='delete monitor group']"
    open_by_keys(page, opener)
    keyboard_round(page, ".modal-confirm", opener, first="[aria-label=cancel]")
    open_by_keys(page, opener)
    wait_until("the confirmation", lambda: page.script(FOCUS_IN.format(dialog=".modal-confirm")))
    press(page, TAB, ENTER)
    wait_until("deleted", lambda: page.script(
        f"return !document.querySelector('.modal-confirm') && {ROWS}.length === 5"))


def captured_null_not_uploaded(page, conn):
    """A snapshot of the rows holds the Note as captured without a value: the upload dialog opens
    with it unticked and says why, and writing the ticked values leaves the server's Note null."""
    page.click(".view-monitors [aria-label='capture snapshot']")
    opener = ".view-monitors [aria-label='upload snapshot values']"
    wait_until("a snapshot", lambda: page.script(f"return !document.querySelector({opener!r}).disabled"))
    open_by_keys(page, opener)
    keyboard_round(page, ".modal-wide", opener)
    open_by_keys(page, opener)
    wait_until("the upload dialog", lambda: page.script("return !!document.querySelector('.modal-wide')"))
    note = page.script("""const tr = [...document.querySelectorAll('.snap-table tbody tr')]
            .find((tr) => tr.children[1].textContent === 'Note');
        return [tr.querySelector('.snap-check').checked, tr.querySelector('.snap-input').value, tr.children[4].textContent];""")
    assert note == [False, "", "no value captured"], note
    page.shot("upload-null")
    page.click(".modal-wide [aria-label='write selected values']")
    wait_until("the write done", lambda: page.script(
        "const d = document.querySelector('.modal-wide');"
        "return !d || (!d.querySelector('.modal-foot .braille-spinner') && [...d.querySelectorAll('.snap-table td.cell-end')].some((c) => c.textContent !== '' && c.textContent !== 'no value captured' && c.textContent !== 'read failed'));"))
    page.shot("upload-written")
    assert read_exactly(page, conn, "ns=1;s=Page.NoteIsNull") is True, "the upload wrote into the null Note"
    if page.script("return !!document.querySelector('.modal-wide')"):
        press(page, ESCAPE)
        wait_until("the upload dialog closed", lambda: page.script("return !document.querySelector('.modal-wide')"))


BADGE = "document.querySelector('.servers-table .draggable-row .badge')?.textContent ?? ''"
AGE = f"{row('Counter')}?.children[6].textContent"


def frozen_server(page, peer):
    """The server paused: the Counter's age grows while the connection still reads as open; once
    the session notices, the connection reads as reconnecting, attempt N of 3, and then why it
    gave up."""
    settings = page.core("get_connection_settings")
    settings.update(connect_retries=2, request_timeout_secs=5)
    page.core("set_connection_settings", {"settings": settings})
    page.click(".sidebar-nav .nav-item:nth-child(1)")
    page.click(".servers-table .draggable-row [aria-label='disconnect']")
    wait_until("closed", lambda: page.script(f"return {BADGE} === '○ disconnected'"))
    page.click(".servers-table .draggable-row [aria-label='connect']")
    wait_until("open again", lambda: page.script(f"return {BADGE} === '● connected'"))
    page.click(".sidebar-nav .nav-item:nth-child(3)")
    live_again(page)
    wait_until("the Counter's age now", lambda: page.script(f"return {AGE}") == "now")
    peer.signal(signal.SIGSTOP)
    try:
        wait_until("the Counter's age to grow, or the rows to stop being live", lambda: page.script(
            f"return {AGE} !== 'now' || !({LIVE});"))
        age, live = page.script(f"return [{AGE}, {LIVE}];")
        assert live and re.fullmatch(r"[1-9][0-9]?s", age), (age, live)
        wait_until("the age to grow on", lambda: page.script(f"return {AGE}") not in ("now", age))
        print(f"# the Counter's age with the server paused: {age}, then {page.script(f'return {AGE}')}", flush=True)
        page.shot("monitors-paused")
        page.click(".sidebar-nav .nav-item:nth-child(1)")
        trying = re.compile(r"● reconnecting ([123]) of 3 · error: connection lost: Bad\w+: .+; reconnecting \(attempt \1 of 3\)")
        wait_until("reconnecting", lambda: trying.fullmatch(page.script(f"return {BADGE}")) is not None)
        page.shot("servers-reconnecting")
        gave_up = re.compile(r"● gave up · error: connection lost: Bad\w+: [^;]+; gave up after 3 attempts: Bad\w+: .+")
        wait_until("given up", lambda: gave_up.fullmatch(page.script(f"return {BADGE}")) is not None)
        title = page.script("return document.querySelector('.servers-table .draggable-row .badge').title")
        print(f"# {title}", flush=True)
        page.shot("servers-gave-up")
    finally:
        peer.signal(signal.SIGCONT)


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
    # With no retries the one attempt after the loss fails, and the badge says first that it gave up.
    wait_until("given up", lambda: page.script(f"return {BADGE}").startswith("● gave up · error: connection lost: "))
    assert page.script("return document.querySelector('.servers-table .draggable-row .badge').className") == "badge red"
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
    choose_endpoint(page, peer, "#Basic256Sha256 / SignAndEncrypt")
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
            captured_null_not_uploaded(page, conn)
            print("ok - an upload leaves a String captured as null null", flush=True)
            dialogs_by_keyboard(page, peer)
            print("ok - every dialog by keyboard alone: focus in, Tab kept, Escape closes, focus back, Enter saves",
                  flush=True)
            wrong_password_in_sight(page, peer)
            print("ok - a wrong password's error line is in sight", flush=True)
            lost_and_back(page, peer)
            print("ok - a stopped server shows without a click; after connect the rows are live again", flush=True)
            back_by_itself(page, peer)
            print("ok - a server back while the session tries shows as open again without a click", flush=True)
            frozen_server(page, peer)
            print("ok - a paused server: the age grows, then reconnecting (attempt N of 3), then why it gave up",
                  flush=True)
    finally:
        peer.stop()


if __name__ == "__main__":
    main()
