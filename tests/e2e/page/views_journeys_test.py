"""The Browser and Monitors views through the real window, the real core and the node-opcua peer
(WebKitWebDriver under Xvfb): browse Objects to the 600-child folder, read a variable and copy its
node id, see the panes' bodies sized from their slots as the divider moves; open a structure array
into element rows and see an element's fields; save a node into a new group; in Monitors start
monitoring and see the value change live; write a value and see it arrive; capture a snapshot, edit
one entry, upload it and see "Good"; delete the group; a node watched while polling that the
server will not monitor shows the server's status once connected again in subscription mode; then
a table of 2,000 rows scrolled down to its end, and which of its spinners step. A run leaves the peer's values as it found them and passes
against a peer an earlier run used.
A core command that answers "Command … not found" fails the test.

    views_journeys_test.py <vellora-testapp> [--shots DIR]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from harness import PATIENCE, Display, Page, UserDirs, WebDriver, save_nodes, wait_until  # noqa: E402

TESTAPP = sys.argv[1]
SHOTS = sys.argv[sys.argv.index("--shots") + 1] if "--shots" in sys.argv else None
NONE = "http://opcfoundation.org/UA/SecurityPolicy#None"

# Clicks and typing go through the page's own event path; the window is real, the events synthetic.
JS = r"""
window.__t = {
  q: (s) => document.querySelector(s),
  row: (name) => [...document.querySelectorAll('.tree-row')].find((r) => r.querySelector('.tree-name').textContent === name),
  click: (el) => { if (!el) return false; el.click(); return true; },
  type: (el, text, enter) => {
    if (!el) return false;
    el.focus();
    el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    if (enter) el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    return true;
  },
};
"""


class ViewsPage(Page):
    """Clicks and typing through the page's own event path (see JS)."""

    def __init__(self, driver):
        super().__init__(driver, SHOTS)

    def js(self, body, *args):
        return self.driver.script("if (!window.__t) {" + JS + "}" + body, *args)

    def wait(self, what, body, *args, timeout=PATIENCE):
        return wait_until(what, lambda: self.js(body, *args), timeout=timeout)

    def click(self, selector):
        assert self.js("return __t.click(__t.q(arguments[0]))", selector), f"no {selector}"

    def click_row(self, name):
        self.wait(f"the row {name}", "return __t.click(__t.row(arguments[0]))", name)

    def open_row(self, name):
        self.wait(f"the row {name}", "return __t.click(__t.row(arguments[0])?.querySelector('.tree-twist'))", name)

def require_command(page, cmd, args):
    """Fails when the core does not know a command (its registration was lost): called with every
    argument it needs, on nothing that exists, it must answer anything but "Command … not found"."""
    answer = page.driver.invoke(cmd, args)
    assert not str(answer.get("err", "")).startswith("Command "), f"{cmd}: {answer}"


def peer_port():
    path = os.environ.get("VELLORA_PEER_PORT_FILE")
    if not path or not os.path.exists(path):
        print("SKIP: the peer's port file is not set")
        sys.exit(77)
    with open(path) as f:
        return int(f.read().strip())


def connect(page, port):
    """Connects to the peer and answers the connection's id."""
    url = f"opc.tcp://127.0.0.1:{port}"
    answer = page.driver.invoke("connect", {"name": "peer", "url": url, "endpointUrl": url, "securityPolicy": NONE,
                                            "username": "", "password": ""})
    assert "ok" in answer, answer
    reload(page)
    return answer["ok"]["id"]


def reload(page):
    """The page reads its lists at start: a reload shows what the core got meanwhile (it forgets the
    live values it had; values come again as they change). The connection is picked again."""
    page.reload()
    page.wait("the connection in the sidebar", "return __t.click([...document.querySelectorAll('.conn-item')].find((r) => r.textContent.includes('peer')))")


def browse_to_a_variable(page):
    page.wait("the browser view", "return !!__t.row('Objects')")
    page.open_row("Vellora")
    page.open_row("Many")
    # A long list draws only the rows in view: find brings the variable in.
    page.wait("the folder's rows", "return document.querySelectorAll('.tree-row[title^=\"ns=1;s=Many.\"]').length > 0")
    page.js("__t.type(__t.q('.tree-filter'), 'many.123', true)")
    page.wait("the found row", "return __t.q('.tree-row.selected')?.title === 'ns=1;s=Many.123'")
    page.wait("the detail of Many.123", "return __t.q('.detail h2')?.textContent === 'Many.123' && !__t.q('.detail.loading')")
    assert page.text(".value-text") == "123", page.text(".value-text")
    badges = page.js("return [...document.querySelectorAll('.detail .row .badge')].map((b) => b.textContent)")
    assert badges == ["Variable", "UInt32"], badges
    assert page.text(".attributes .panel-title").startswith("attributes · "), page.text(".attributes .panel-title")
    # A real click (the driver's, not a script's): the copied mark shows only when the copy worked.
    button = page.driver._call("POST", f"/session/{page.driver.session}/element",
                               {"using": "css selector", "value": '[aria-label="copy node id"]'})
    page.driver._call("POST", f"/session/{page.driver.session}/element/{next(iter(button.values()))}/click", {})
    page.wait("the copied mark", "return !!__t.q('.icon-btn.copied')")
    page.shot("window-browser")


def panes_keep_fixed_bodies(page):
    """The Browser's two scrolling bodies have their slots' size in pixels (a live value in the detail
    repaints there alone) and follow the divider when it moves."""
    panes = (".tree-pane .fixed-body", ".detail-pane .fixed-body")
    wait_until("the panes' bodies on their slots", lambda: all(page.fills_its_slot(p) for p in panes))
    width = page.js("return __t.q(arguments[0]).style.width", panes[0])
    for key in ("ArrowRight", "ArrowLeft"):
        page.js("__t.q('.split-divider').dispatchEvent(new KeyboardEvent('keydown', { key: arguments[0], shiftKey: true, bubbles: true }))", key)
        wait_until(f"the bodies after {key}", lambda: all(page.fills_its_slot(p) for p in panes)
                   and (page.js("return __t.q(arguments[0]).style.width", panes[0]) != width) == (key == "ArrowRight"))


def open_a_structure_array(page):
    page.open_row("Addr")
    page.open_row("Addr.Ranges")
    elements = "[...document.querySelectorAll('.tree-row')].filter((r) => r.title.startsWith('ns=1;s=Addr.Ranges#'))"
    page.wait("the element rows", f"return {elements}.length === 3")
    names = page.js(f"return {elements}.map((r) => [r.title, r.querySelector('.tree-name').textContent])")
    assert [n[0] for n in names] == [f"ns=1;s=Addr.Ranges#{i}" for i in range(3)], names
    assert all(n[1].startswith(f"[{i}] ") for i, n in enumerate(names)), names
    page.js(f"__t.click({elements}[1])")
    page.wait("the element's fields", "return __t.q('.detail h2')?.textContent === '[1]' && !!__t.q('.decoded-field')")
    fields = page.js("return [...document.querySelectorAll('.decoded-field')].map((f) => [...f.children].map((c) => c.textContent))")
    assert fields == [["Low", "Double", "-2.5"], ["High", "Double", "2.5"]], fields
    page.js("__t.q('.tree-row.selected').scrollIntoView({ block: 'center' })")
    page.shot("window-element")


def add_to_monitors(page, name):
    page.click_row(name)
    page.wait(f"the detail of {name}", "return __t.q('.detail h2')?.textContent === arguments[0] && !__t.q('.detail.loading')", name)
    page.wait("the add button", "return __t.click(__t.q('.detail .btn-primary'))")
    page.wait(f"{name} in monitors", "return __t.q('.detail .badge.green')?.textContent === '◉ in monitors'")


def save_into_a_new_group(page):
    # The connection has no group yet: the first save makes one ("default"), the second joins it.
    page.open_row("Page")
    add_to_monitors(page, "Page.Level")
    add_to_monitors(page, "Page.Setpoint")


def monitor_write_snapshot_delete(page, conn):
    page.click(".nav-item:nth-child(3)")
    page.wait("the group", "return __t.q('.view-monitors .select-label')?.textContent === 'default'")
    page.wait("two rows", "return document.querySelectorAll('.monitor-table tbody tr').length === 2")
    page.click('.toolbar-left .icon-btn.primary')
    level = "[...document.querySelectorAll('.monitor-table tbody tr')].find((tr) => tr.textContent.includes('Page.Level'))"
    first = page.wait("a live value", f"return {level}?.querySelector('.cell-value')?.textContent")
    page.wait("the value to change", f"const t = {level}?.querySelector('.cell-value')?.textContent; return t && t !== arguments[0]", first)
    page.shot("window-monitors")

    # The setpoint holds what the last run left (20.5 on a fresh peer): the row shows what the peer
    # reads now, the write is of another value, and the upload writes the first one back.
    setpoint = "[...document.querySelectorAll('.monitor-table tbody tr')].find((tr) => tr.textContent.includes('Page.Setpoint'))"
    read = page.core("read_node_values", {"connId": conn, "nodeIds": ["ns=1;s=Page.Setpoint"]})
    first = page.js("return String(arguments[0])", read[0]["value"])
    written = "42.25" if first != "42.25" else "43.5"
    page.wait("the setpoint's value", f"return {setpoint}?.querySelector('.cell-value')?.textContent === arguments[0]", first)
    page.js(f"__t.click({setpoint}.querySelector('.value-display'))")
    page.wait("the edit", "return __t.type(__t.q('.value-edit .input'), arguments[0], true)", written)
    page.wait("the written value to arrive", f"return {setpoint}?.querySelector('.cell-value')?.textContent === arguments[0]", written)

    page.click('[aria-label="capture snapshot"]')
    page.wait("the snapshot", f"return {setpoint}?.querySelector('td:nth-child(6) .cell-value')?.textContent === arguments[0]", written)
    page.js(f"__t.click({setpoint}.querySelector('td:nth-child(6) .value-display'))")
    page.wait("the snapshot edit", "return __t.type(__t.q('.value-edit .input'), arguments[0], true)", first)
    page.wait("the edited entry", f"return {setpoint}?.querySelector('td:nth-child(6) .cell-value')?.textContent === arguments[0]", first)
    page.click('[aria-label="upload snapshot values"]')
    page.wait("the upload dialog", "return !!__t.q('.modal-wide')")
    page.shot("window-upload")
    page.click('[aria-label="write selected values"]')
    page.wait("Good", "return [...document.querySelectorAll('.snap-table td.green')].some((td) => td.textContent === 'Good')")
    page.wait("the uploaded value to arrive", f"return {setpoint}?.querySelector('.cell-value')?.textContent === arguments[0]", first)

    page.click('[aria-label="delete monitor group"]')
    page.wait("the confirmation", "return __t.click(__t.q('.modal-confirm [title=\"delete\"]'))")
    page.wait("the group gone", "return __t.q('.view-monitors .empty-state .title')?.textContent === 'no monitor group'")


ROWS = 2000

# The Monitors table of the shown view and the element that scrolls it.
TABLE = r"""
const body = document.querySelector('.view-keep.on .monitor-table tbody');
let scroller = body?.parentElement;
while (scroller && !/auto|scroll/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
"""

# Below which drawn row three heights of the visible body lie (under the sticky header, the middle,
# the bottom), and at which row of the whole list that height is: a name, or null where blank space
# shows.
ROWS_IN_VIEW = TABLE + r"""
const box = scroller.getBoundingClientRect();
const header = body.parentElement.querySelector('thead th').getBoundingClientRect();
const rows = [...body.children].filter((r) => !r.dataset.spacer);
const whole = body.getBoundingClientRect();
const pitch = whole.height / arguments[0];
return [header.bottom + 2, (box.top + box.bottom) / 2, Math.min(box.bottom, innerHeight, whole.bottom) - 2].map((y) => {
  const row = rows.find((r) => { const q = r.getBoundingClientRect(); return q.top <= y && q.bottom > y; });
  return [row ? row.querySelector('.var-name').textContent : null, Math.floor((y - whole.top) / pitch)];
});
"""

# Counts the steps of every spinner (any change of the elements below it) and the ticks of a page
# timer at a spinner's pace. `read` sorts the spinners into those in view, those out of view (in a
# hidden view or clear of their scrolled area) and those on an edge, which count for neither.
SPINNERS = r"""
if (!window.__spin) window.__spin = (() => {
  const steps = new Map();
  let ticks = 0;
  new MutationObserver((records) => {
    for (const r of records) {
      const spinner = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest('.braille-spinner');
      if (spinner) steps.set(spinner, (steps.get(spinner) ?? 0) + 1);
    }
  }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  setInterval(() => ticks++, 80);
  const place = (el) => {
    if (el.closest('.view-keep:not(.on)')) return 'away';
    const r = el.getBoundingClientRect();
    let top = 0, bottom = innerHeight;
    for (let p = el.parentElement; p; p = p.parentElement) {
      if (!/auto|scroll/.test(getComputedStyle(p).overflowY)) continue;
      const b = p.getBoundingClientRect();
      top = Math.max(top, b.top);
      bottom = Math.min(bottom, b.bottom);
    }
    if (r.top >= top && r.bottom <= bottom) return 'seen';
    return r.bottom < top - 2 || r.top > bottom + 2 ? 'away' : 'edge';
  };
  return {
    reset() { steps.clear(); ticks = 0; },
    read() {
      const out = { seen: [], away: [], edge: [], ticks };
      for (const el of document.querySelectorAll('.braille-spinner')) out[place(el)].push(steps.get(el) ?? 0);
      return out;
    },
  };
})();
"""


def refused_on_restore(page, conn):
    """A node watched while polling that the server will not monitor (it does not know the node):
    connected again from the Servers view in subscription mode, its row in Monitors shows the
    server's status instead of waiting with its spinner, and the node stays watched."""
    settings = page.core("get_connection_settings")
    page.core("set_connection_settings", {"settings": dict(settings, monitor_mode="polling")})
    save_nodes(page.driver, conn, [{"nodeId": "ns=1;s=No.Such.Node", "browseName": "Nowhere",
                                    "displayName": "Nowhere", "dataType": "Double"}], start=True)
    page.core("disconnect", {"connId": conn})
    page.core("set_connection_settings", {"settings": dict(settings, monitor_mode="subscription")})
    # A fresh page, as at the program's start: it has no value of the node.
    page.reload()
    page.wait("the Servers view", "return __t.click(__t.q('.nav-item:nth-child(1)'))")
    page.wait("the connect button", "return __t.click(__t.q(\".servers-table .draggable-row [aria-label='connect']\"))")
    page.wait("connected", "return __t.q('.servers-table .draggable-row .badge')?.textContent === '● connected'")
    page.wait("the connection in the sidebar", "return __t.click([...document.querySelectorAll('.conn-item')].find((r) => r.textContent.includes('peer')))")
    page.click(".nav-item:nth-child(3)")
    nowhere = "[...document.querySelectorAll('.monitor-table tbody tr')].find((tr) => tr.children[1].textContent === 'Nowhere')"
    look = page.wait("the row's status", f"const v = {nowhere}?.querySelector('.cell-value');"
                     "return v && [v.className, v.title];")
    assert look[0] == "cell-value flash bad" and look[1].endswith("\nBadNodeIdUnknown"), look
    assert page.js(f"return {nowhere}.querySelector('.icon-btn').title") == "stop monitoring"
    page.shot("window-monitors-refused")
    node = next(n for n in page.core("list_saved_nodes") if n["node_id"] == "ns=1;s=No.Such.Node")
    page.core("delete_monitor", {"id": node["monitor_id"]})


def spinners_step_only_in_view(page, where):
    """Once every spinner in view has stepped a few times, those drawn out of view have not stepped."""
    page.js(SPINNERS)
    page.painted()  # what the last change set off has been handled
    page.painted()
    page.js("__spin.reset()")
    seen = page.wait(f"every spinner in view to step ({where})",
                     "const s = __spin.read(); return s.seen.length > 0 && Math.min(...s.seen) >= 5 && s")
    assert seen["away"] and not any(seen["away"]), (where, seen)


def hidden_spinners_stay(page):
    """The Monitors view hidden: none of its spinners steps while a timer at a spinner's pace fires 30 times."""
    page.painted()
    page.painted()
    page.js("__spin.reset()")
    quiet = page.wait("30 ticks", "const s = __spin.read(); return s.ticks >= 30 && s")
    assert quiet["away"] and not any(quiet["away"]), quiet


def long_table(page, conn):
    """2,000 rows of a folder whose values never change: once each first value is out, a reloaded
    page gets none, so every row it draws waits with its spinner. Scrolled to depths down to the
    end, the rows at each depth are drawn and the page keeps answering (it hung for good once
    scrolled ~12,000 px: the row height measured from two rows flipped between 44 and 45 px with
    every slice drawn); only the spinners in view step, none of a hidden view."""
    names = [f"Addr.Big.{i:04d}" for i in range(ROWS)]
    produced = page.core("test_values_produced")
    save_nodes(page.driver, conn, [{"nodeId": f"ns=1;s={n}", "browseName": n, "displayName": n, "dataType": "UInt32"}
                                   for n in names], start=True)
    wait_until(f"the first values of {ROWS} rows", lambda: page.core("test_values_produced") >= produced + ROWS)
    reload(page)
    page.click(".nav-item:nth-child(3)")
    page.wait("the rows", "return __t.q('.view-keep.on .view-monitors .path')?.textContent.startsWith(arguments[0])", f"{ROWS} live")
    order = [n["display_name"] for n in page.core("list_saved_nodes") if n["connection_id"] == conn]
    assert len(order) == ROWS, len(order)
    spinners_step_only_in_view(page, "top")

    height = page.js(TABLE + "return scroller.scrollHeight")
    for depth in [12000, height // 4, height // 2, 3 * height // 4, height]:
        page.js(TABLE + "scroller.scrollTop = arguments[0]", depth)
        try:
            page.painted()
        except OSError:  # a time-out of the driver's connection
            raise AssertionError(f"the page no longer answers once scrolled to {depth} px") from None

        def drawn():
            at = page.js(ROWS_IN_VIEW, ROWS)
            return all(name is not None and name in order[max(0, i - 1):i + 2] for name, i in at) and at
        wait_until(f"the rows {depth} px down", drawn)
        spinners_step_only_in_view(page, f"{depth} px down")
        if depth in (height // 2, height):
            page.shot(f"window-monitors-{'middle' if depth < height else 'end'}")

    page.click(".nav-item:nth-child(2)")
    page.wait("the Monitors view hidden", "return !__t.q('.view-keep.on .view-monitors')")
    hidden_spinners_stay(page)
    page.click(".nav-item:nth-child(3)")
    spinners_step_only_in_view(page, "shown again")


def main():
    port = peer_port()
    display = Display(1280, 800)
    dirs = UserDirs()
    try:
        driver = WebDriver(TESTAPP, dirs.env(display), args=["--automation"])
        try:
            page = ViewsPage(driver)
            page.wait("the page", "return !!document.querySelector('.sidebar')")
            try:  # screenshots at 1280 x 800 where the driver can size the window
                driver._call("POST", f"/session/{driver.session}/window/rect", {"width": 1280, "height": 800})
            except AssertionError:
                pass
            conn = connect(page, port)
            browse_to_a_variable(page)
            panes_keep_fixed_bodies(page)
            print("ok - browse Objects to the 600-child folder, read a variable and copy its node id; the panes' bodies keep their slots' size", flush=True)
            open_a_structure_array(page)
            print("ok - a structure array opens into element rows with their fields", flush=True)
            require_command(page, "save_node", {"connId": "-", "monitorId": "", "nodeId": "i=85", "browseName": "",
                                                "displayName": "", "dataType": ""})
            save_into_a_new_group(page)
            print("ok - save nodes into a new group", flush=True)
            require_command(page, "write_values", {"connId": "-", "entries": []})
            require_command(page, "start_monitoring", {"id": "-"})
            monitor_write_snapshot_delete(page, conn)
            print("ok - live values, a write, a snapshot upload and the group's deletion", flush=True)
            refused_on_restore(page, conn)
            print("ok - a node the server will not monitor, restored on connect, shows the server's status", flush=True)
            long_table(page, conn)
            print("ok - a long table scrolled down to its end keeps answering; only spinners in view step", flush=True)
        finally:
            driver.close()
    finally:
        dirs.close()
        display.close()


if __name__ == "__main__":
    main()
