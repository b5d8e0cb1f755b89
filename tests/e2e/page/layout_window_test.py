"""The page's layout through the real window (WebKitWebDriver under Xvfb), the real core and the
node-opcua peer, in one window taken through a table of window sizes (940 x 600, 1280 x 800) and
zooms of the program (130 %, 200 %). At each:
- Monitors: the widest value of each type (the Int64 and UInt64 extremes, a Double, a GUID, a date,
  lists) is shown whole or cut with an ellipsis whose hint is its whole text, in the value and the
  snapshot columns, and the value column holds the widest integers whole; every row button can be reached (the table scrolls sideways); the title and
  the mode badge don't overlap.
- Servers: the row buttons can be reached; the title and the add button don't overlap.
- Browser: the node detail of an Int64 and of a long list keeps the key fields' full height, and
  the pane scrolls to the copy button.
- Everywhere: no element holding a number breaks it between its digits; the sidebar's parts
  don't overlap and each can be reached.
Once, at the narrowest: a write that does not parse and a failed find show error lines that wrap
and can be selected; the Settings dialog's tabs and fields can be reached. Once: the small texts (table headers, detail labels, tree expanders, the
sidebar's titles) read at 4.5 : 1 at least against what lies behind them.
Screenshots of each view at each size and zoom.

    layout_window_test.py <vellora-testapp> [--shots DIR]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from harness import free_port, wait_until, window_session  # noqa: E402
from servers_window_test import CONTROL, typed  # noqa: E402
from views_journeys_test import ViewsPage, peer_port  # noqa: E402

TESTAPP = sys.argv[1]
NONE = "http://opcfoundation.org/UA/SecurityPolicy#None"
SIZES = [(940, 600), (1280, 800)]
ZOOMS = [130, 200]

# The widest value of each type the peer holds: (node, data type).
NODES = [("Scalar.Int64", "Int64"), ("Scalar.UInt64", "UInt64"), ("Scalar.Double", "Double"),
         ("Scalar.Guid", "Guid"), ("Scalar.DateTime", "DateTime"), ("Array.Int64", "Int64"),
         ("Array.UInt64", "UInt64"), ("Scalar.String", "String")]

MONITOR_ROWS = "[...document.querySelectorAll('.view-keep.on .monitor-table tbody tr')]"

# Texts of the shown view and the sidebar that hold a number alone, laid out over more than one
# line: a number broken between its digits.
BROKEN_NUMBERS = r"""
const number = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;
const broken = [];
for (const el of document.querySelectorAll('.view-keep.on *, .sidebar *, .modal *')) {
  if (el.children.length || !number.test(el.textContent.trim())) continue;
  const range = document.createRange();
  range.selectNodeContents(el);
  const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
  if (tops.size > 1) broken.push([el.className, el.textContent, tops.size]);
}
return broken;
"""

# Value texts that are cut (by their own box or a box around them) without their whole text as
# the hint.
CUT_WITHOUT_HINT = r"""
const cut = (el) => {
  for (let p = el; p && !p.matches('td, .value-block, .attr-row, .decoded-field'); p = p.parentElement)
    if (p.scrollWidth > p.clientWidth + 1) return true;
  const box = el.closest('td, .value-block, .attr-row, .decoded-field');
  return !!box && el.getBoundingClientRect().right > box.getBoundingClientRect().right + 1;
};
return [...document.querySelectorAll(arguments[0])]
  .filter((el) => cut(el) && el.title.split('\n')[0] !== el.textContent)
  .map((el) => [el.className, el.textContent, el.title]);
"""

# The small texts and their contrast against what lies behind them (backgrounds blended upwards).
CONTRAST = r"""
const rgba = (c) => { const m = c.match(/[\d.]+/g).map(Number); return m.length === 3 ? [...m, 1] : m; };
const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
const lum = ([r, g, b]) => 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3]));
const behind = (el) => {
  const layers = [];
  for (let p = el; p; p = p.parentElement) {
    const c = rgba(getComputedStyle(p).backgroundColor);
    if (c[3] > 0) layers.push(c);
    if (c[3] >= 1) break;
  }
  return layers.reverse().reduce((under, top) => over(top, under), [0, 0, 0]);
};
const out = [];
for (const sel of arguments[0]) {
  const el = [...document.querySelectorAll(sel)].find((e) => e.getClientRects().length && e.textContent.trim());
  if (!el) { out.push([sel, null]); continue; }
  const s = getComputedStyle(el);
  const fg = rgba(s.color);
  const bg = behind(el);
  const a = lum(over(fg, bg)), b = lum(bg);
  out.push([sel, Math.round(100 * (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) / 100, s.fontSize]);
}
return out;
"""

# Whether two elements' boxes overlap.
OVERLAP = r"""
const [a, b] = [document.querySelector(arguments[0]), document.querySelector(arguments[1])];
if (!a || !b) return null;
const [p, q] = [a.getBoundingClientRect(), b.getBoundingClientRect()];
return p.left < q.right - 0.5 && q.left < p.right - 0.5 && p.top < q.bottom - 0.5 && q.top < p.bottom - 0.5;
"""

# The sidebar's parts, top to bottom: none reaches into the next.
SIDEBAR_STACKED = r"""
const parts = [...document.querySelectorAll('.sidebar > *')].map((e) => [e.className, e.getBoundingClientRect()]);
const out = [];
for (let i = 1; i < parts.length; i++)
  if (parts[i][1].top < parts[i - 1][1].bottom - 0.5) out.push([parts[i - 1][0], parts[i][0]]);
return out;
"""


class LayoutPage(ViewsPage):
    def nav(self, n):
        self.click(f".sidebar-nav .nav-item:nth-child({n})")

    def zoom_to(self, percent):
        """Ctrl+0, then Ctrl+= once per 10 % above 100."""
        steps = [{"type": "keyDown", "value": CONTROL}, *typed("0")]
        for _ in range((percent - 100) // 10):
            steps += typed("=")
        self.keys(*steps, {"type": "keyUp", "value": CONTROL})
        chip = f"{percent}%" if percent != 100 else None
        wait_until(f"{percent} %", lambda: self.text(".zoom-chip") == chip)

    def size_to(self, width, height, zoom):
        self.call("POST", "/window/rect", {"width": width, "height": height})
        wait_until(f"{width} x {height} at {zoom} %", lambda: self.js(
            "return Math.abs(innerWidth * arguments[0] - arguments[1]) <= 2"
            " && Math.abs(innerHeight * arguments[0] - arguments[2]) <= 2", zoom / 100, width, height))
        self.painted()

    def common(self, where, sidebar=True):
        broken = self.js(BROKEN_NUMBERS)
        assert not broken, f"numbers broken between digits at {where}: {broken}"
        if not sidebar:  # under a dialog
            return
        stacked = self.js(SIDEBAR_STACKED)
        assert not stacked, f"sidebar parts overlap at {where}: {stacked}"
        out = self.unreachable("[...document.querySelectorAll('.sidebar button, .sidebar .conn-item, .sidebar-footer')]")
        assert not out, f"sidebar parts out of reach at {where}: {out}"


def set_up(page, port):
    url = f"opc.tcp://127.0.0.1:{port}"
    conn = page.core("connect", {"name": "peer", "url": url, "endpointUrl": url, "securityPolicy": NONE,
                                 "username": "", "password": ""})["id"]
    group = page.core("create_monitor", {"connId": conn, "name": "the widest values of each type"})
    for node, data_type in NODES:
        page.core("save_node", {"connId": conn, "monitorId": group["id"], "nodeId": f"ns=1;s={node}",
                                "browseName": node, "displayName": node, "dataType": data_type})
    page.reload()
    page.wait("the connection", "return __t.click([...document.querySelectorAll('.conn-item')].find((r) => r.textContent.includes('peer')))")
    page.nav(3)
    page.wait("the rows", f"return {MONITOR_ROWS}.length === {len(NODES)}")
    page.click(".view-monitors [aria-label='make all live']")
    page.wait("every value", f"return {MONITOR_ROWS}.every((tr) => !!tr.querySelector('td:nth-child(5) .cell-value'))")
    page.click('[aria-label="capture snapshot"]')
    page.wait("the snapshot", f"return {MONITOR_ROWS}.every((tr) => !!tr.querySelector('td:nth-child(6) .cell-value'))")
    texts = page.js(f"return {MONITOR_ROWS}.map((tr) => [tr.children[1].textContent, tr.querySelector('.cell-value').textContent])")
    # The widest integers are there to be shown (another test may have written others meanwhile).
    assert all(t.lstrip("-").isdigit() for n, t in texts if n in ("Scalar.Int64", "Scalar.UInt64")), texts
    return conn


def monitors(page, where):
    page.nav(3)
    page.wait("the table", f"return {MONITOR_ROWS}.length === {len(NODES)}")
    page.painted()
    # The widest integers take no more room than the value column keeps at any size.
    cut = page.js(f"""return {MONITOR_ROWS}.filter((tr) => /^Scalar\\.U?Int64$/.test(tr.children[1].title))
        .map((tr) => tr.querySelector('td:nth-child(5) .value-display'))
        .map((d) => [d.textContent, d.scrollWidth > d.clientWidth + 1]);""")
    assert len(cut) == 2 and not any(c for _, c in cut), f"the widest integers cut at {where}: {cut}"
    cut = page.js(CUT_WITHOUT_HINT, ".view-keep.on .monitor-table .cell-value")
    assert not cut, f"values cut without their whole text at {where}: {cut}"
    out = page.unreachable(f"{MONITOR_ROWS}.flatMap((tr) => [...tr.querySelectorAll('button')])"
                           ".concat([...document.querySelectorAll('.view-keep.on .table-toolbar button')])")
    assert not out, f"monitor buttons out of reach at {where}: {out}"
    assert page.js(OVERLAP, ".view-keep.on .view-title", ".view-keep.on .method-badge") is False, where
    out = page.unreachable("[...document.querySelectorAll('.view-keep.on .view-actions > *')]")
    assert not out, f"the header's badge out of reach at {where}: {out}"
    page.common(where)
    page.shot(f"monitors-{where}")


def servers(page, where):
    page.nav(1)
    page.wait("the servers table", "return !!__t.q('.view-keep.on .servers-table tbody tr')")
    page.painted()
    out = page.unreachable("[...document.querySelectorAll('.view-keep.on .servers-table tbody button')]")
    assert not out, f"server buttons out of reach at {where}: {out}"
    assert page.js(OVERLAP, ".view-keep.on .view-title", ".view-keep.on .view-actions") is False, where
    page.common(where)
    page.shot(f"servers-{where}")


def detail_of(page, node, where):
    page.wait(f"the row {node}", "return __t.click(__t.row(arguments[0]))", node)
    page.wait(f"the detail of {node}", "return __t.q('.detail h2')?.textContent === arguments[0] && !__t.q('.detail.loading')", node)
    page.painted()
    # The key fields keep their height: the grid and each of its cells show all they hold.
    squeezed = page.js("""return [__t.q('.detail-grid'), ...document.querySelectorAll('.detail-grid .detail-cell')]
        .filter((e) => e.clientHeight + 1 < e.scrollHeight || e.getBoundingClientRect().height < 20)
        .map((e) => [e.className, e.clientHeight, e.scrollHeight]);""")
    assert not squeezed, f"the key fields squeezed for {node} at {where}: {squeezed}"
    out = page.unreachable("[__t.q('[aria-label=\"copy node id\"]')]")
    assert not out, f"the copy button out of reach for {node} at {where}: {out}"
    cut = page.js(CUT_WITHOUT_HINT, ".detail .value-text.num, .detail .attr-val.num, .detail .decoded-field-val.num")
    assert not cut, f"detail numbers cut without their whole text for {node} at {where}: {cut}"
    page.common(where)
    page.shot(f"browser-{node}-{where}")


def browser(page, where):
    page.nav(2)
    page.wait("the tree", "return !!__t.row('Objects')")
    for folder in ("Vellora", "Scalar", "Array"):
        page.wait(f"the folder {folder}", "const r = __t.row(arguments[0]); if (!r) return false;"
                  " if (r.closest('.tree-node').getAttribute('aria-expanded') !== 'true') r.querySelector('.tree-twist').click(); return true;", folder)
    detail_of(page, "Array.UInt64", where)
    detail_of(page, "Scalar.Int64", where)


def selectable_error(page, selector, where):
    """The error line wraps inside its box, and a selection of it holds its whole text."""
    page.wait(f"the error line {selector}", "return !!__t.q(arguments[0])", selector)
    page.painted()
    look = page.js("""const e = __t.q(arguments[0]), s = getComputedStyle(e);
        getSelection().selectAllChildren(e);
        const selected = getSelection().toString();
        getSelection().removeAllRanges();
        const box = e.parentElement.getBoundingClientRect(), r = e.getBoundingClientRect();
        return { select: s.webkitUserSelect || s.userSelect, whole: selected.replace(/\\s+/g, ' ').trim() === e.textContent.trim(),
                 wraps: s.whiteSpace === 'normal' && r.right <= box.right + 1 && e.scrollWidth <= e.clientWidth + 1 };""", selector)
    assert look == {"select": "text", "whole": True, "wraps": True}, (selector, where, look)
    out = page.unreachable(f"[__t.q({selector!r})]")
    assert not out, f"the error line out of reach at {where}: {out}"
    page.js("__t.q(arguments[0]).scrollIntoView({ block: 'nearest', inline: 'nearest' })", selector)


def error_lines(page, where):
    # A write that does not parse: the row's own error line.
    page.nav(3)
    page.js(f"{MONITOR_ROWS}.find((tr) => tr.children[1].textContent === 'Scalar.Int64').querySelector('.value-display').click()")
    page.wait("the edit", "return __t.type(__t.q('.value-edit .input'), '-92233720368547758080000', true)")
    selectable_error(page, ".value-edit-error", where)
    page.shot(f"write-error-{where}")
    page.js("__t.q('.value-edit .input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))")
    page.wait("the edit closed", "return !__t.q('.value-edit')")
    # A find on a loopback port where nothing listens: the dialog's error line.
    page.nav(1)
    page.click('.view-keep.on [aria-label="new connection"]')
    page.wait("the dialog", "return !!__t.q('#conn-url')")
    long_path = "/" + "/".join(f"segment-{i:02d}-of-a-long-discovery-path" for i in range(6))
    page.js("__t.type(__t.q('#conn-url'), arguments[0], true)", f"opc.tcp://127.0.0.1:{free_port()}{long_path}")
    selectable_error(page, ".dialog-error .error-line", where)
    page.common(where, sidebar=False)
    page.shot(f"find-error-{where}")
    page.click(".connection-modal .modal-foot [aria-label=cancel]")
    page.wait("the dialog closed", "return !__t.q('.connection-modal')")


def settings(page, where):
    """The Settings dialog's tabs and fields can be reached; each tab's fields in turn."""
    page.click(".sidebar-settings")
    page.wait("the settings", "return !!__t.q('.settings-modal')")
    for tab in range(3):
        page.js("document.querySelectorAll('.settings-tab')[arguments[0]].click()", tab)
        page.painted()
        out = page.unreachable("[...document.querySelectorAll('.settings-modal button, .settings-modal input')]")
        assert not out, f"settings out of reach on tab {tab} at {where}: {out}"
        page.common(where, sidebar=False)
        page.shot(f"settings-{tab}-{where}")
    page.click(".settings-modal .modal-close")
    page.wait("the settings closed", "return !__t.q('.settings-modal')")


SMALL_TEXTS = [".view-keep.on .table th", ".detail-key", ".tree-twist", ".sidebar-section-title",
               ".sidebar-commit", ".sidebar-footer", ".view-keep.on .view-title .path"]


def contrast(page):
    """At the first size, every view once: the small texts against what lies behind them."""
    seen = {}
    for n in (3, 2, 1):
        page.nav(n)
        page.painted()
        for sel, ratio, *size in page.js(CONTRAST, SMALL_TEXTS):
            if ratio is not None:
                seen[sel] = min(seen.get(sel, ratio), ratio)
    assert set(seen) == set(SMALL_TEXTS), seen
    low = {s: r for s, r in seen.items() if r < 4.5}
    assert not low, f"small texts below 4.5 : 1: {low}"


def main():
    port = peer_port()
    with window_session(TESTAPP) as (driver, _display):
        page = LayoutPage(driver)
        page.wait("the page", "return !!document.querySelector('.sidebar')")
        page.call("POST", "/window/rect", {"width": 1280, "height": 800})
        set_up(page, port)
        browser(page, "1280x800-100")
        contrast(page)
        print("ok - table headers, detail labels, tree expanders and sidebar titles read at 4.5 : 1 at least", flush=True)
        for zoom in ZOOMS:
            page.zoom_to(zoom)
            for width, height in SIZES:
                where = f"{width}x{height}-{zoom}"
                page.size_to(width, height, zoom)
                monitors(page, where)
                servers(page, where)
                browser(page, where)
                print(f"ok - {where}: values whole or hinted, numbers unbroken, buttons and key fields reachable", flush=True)
        page.size_to(940, 600, 200)
        error_lines(page, "940x600-200")
        print("ok - error lines wrap and can be selected", flush=True)
        settings(page, "940x600-200")
        print("ok - the Settings dialog's tabs and fields can be reached at 940x600-200", flush=True)
        page.zoom_to(100)


if __name__ == "__main__":
    main()
