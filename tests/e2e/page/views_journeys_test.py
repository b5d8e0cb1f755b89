"""The Browser and Monitors views through the real window, the real core and the node-opcua peer
(WebKitWebDriver under Xvfb): browse Objects to the 600-child folder, read a variable and copy its
node id, see the panes' bodies sized from their slots as the divider moves; open a structure array
into element rows and see an element's fields; save a node into a new group; in Monitors start
monitoring and see the value change live; write a value and see it arrive; capture a snapshot, edit
one entry, upload it and see "Good"; delete the group.
A core command that answers "Command … not found" fails the test.

    views_journeys_test.py <vellora-testapp> [--shots DIR]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from harness import PATIENCE, Display, Page, UserDirs, WebDriver, wait_until  # noqa: E402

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
    url = f"opc.tcp://127.0.0.1:{port}"
    answer = page.driver.invoke("connect", {"name": "peer", "url": url, "endpointUrl": url, "securityPolicy": NONE,
                                            "username": "", "password": ""})
    assert "ok" in answer, answer
    # The page reads its lists at start: a reload shows the new connection.
    page.driver.script("location.reload()")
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


def monitor_write_snapshot_delete(page):
    page.click(".nav-item:nth-child(3)")
    page.wait("the group", "return __t.q('.view-monitors .select-label')?.textContent === 'default'")
    page.wait("two rows", "return document.querySelectorAll('.monitor-table tbody tr').length === 2")
    page.click('.toolbar-left .icon-btn.primary')
    level = "[...document.querySelectorAll('.monitor-table tbody tr')].find((tr) => tr.textContent.includes('Page.Level'))"
    first = page.wait("a live value", f"return {level}?.querySelector('.cell-value')?.textContent")
    page.wait("the value to change", f"const t = {level}?.querySelector('.cell-value')?.textContent; return t && t !== arguments[0]", first)
    page.shot("window-monitors")

    setpoint = "[...document.querySelectorAll('.monitor-table tbody tr')].find((tr) => tr.textContent.includes('Page.Setpoint'))"
    page.wait("the setpoint's value", f"return {setpoint}?.querySelector('.cell-value')?.textContent === '20.5'")
    page.js(f"__t.click({setpoint}.querySelector('.value-display'))")
    page.wait("the edit", "return __t.type(__t.q('.value-edit .input'), '42.25', true)")
    page.wait("the written value to arrive", f"return {setpoint}?.querySelector('.cell-value')?.textContent === '42.25'")

    page.click('[aria-label="capture snapshot"]')
    page.wait("the snapshot", f"return {setpoint}?.querySelector('td:nth-child(6) .cell-value')?.textContent === '42.25'")
    page.js(f"__t.click({setpoint}.querySelector('td:nth-child(6) .value-display'))")
    page.wait("the snapshot edit", "return __t.type(__t.q('.value-edit .input'), '7.5', true)")
    page.wait("the edited entry", f"return {setpoint}?.querySelector('td:nth-child(6) .cell-value')?.textContent === '7.5'")
    page.click('[aria-label="upload snapshot values"]')
    page.wait("the upload dialog", "return !!__t.q('.modal-wide')")
    page.shot("window-upload")
    page.click('[aria-label="write selected values"]')
    page.wait("Good", "return [...document.querySelectorAll('.snap-table td.green')].some((td) => td.textContent === 'Good')")
    page.wait("the uploaded value to arrive", f"return {setpoint}?.querySelector('.cell-value')?.textContent === '7.5'")

    page.click('[aria-label="delete monitor group"]')
    page.wait("the confirmation", "return __t.click(__t.q('.modal-confirm [title=\"delete\"]'))")
    page.wait("the group gone", "return __t.q('.view-monitors .empty-state .title')?.textContent === 'no monitor group'")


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
            connect(page, port)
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
            monitor_write_snapshot_delete(page)
            print("ok - live values, a write, a snapshot upload and the group's deletion", flush=True)
        finally:
            driver.close()
    finally:
        dirs.close()
        display.close()


if __name__ == "__main__":
    main()
