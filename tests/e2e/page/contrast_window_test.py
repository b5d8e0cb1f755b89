"""The contrast of every text the window shows, through the real window (WebKitWebDriver under Xvfb),
the real core and the node-opcua peer, at 1280 x 800 and 100 %. Each view and dialog is taken into
states that show its texts: the three views empty; the Settings dialog's tabs; the connection
dialog with the servers found, an endpoint list naming a long address on another port (through the
tampering proxy) and the dialled-address note; the Servers table; the Browser with a node's detail;
Monitors with rows not live (their "—"), live rows and a snapshot; the snapshot upload dialog with
an entry that is not writable and one whose read failed.

In each state the walk visits every text node that is shown (rendered, not clipped away by a box
around it, not hidden by an opacity of 0) and every placeholder of an empty field; the colour of the
text is the element's computed colour, dimmed by the opacity of the element and its ancestors; the
colour it stands on is read from a screenshot taken with every text made transparent, at points
spread over the text's boxes, so backgrounds, gradients, the main area's backdrop and overlays count
as drawn (a live value's flash, a passing mark, is left out). Each text must read at 4.5 : 1 at least (3 : 1 for large text: 24 px, or 18.66 px bold);
a glyph hidden from assistive technology is a graphic: inside a control (a button, a draggable row)
it needs 3 : 1, outside one it is decoration and is not measured. Texts of disabled controls are
not measured either. Also: the endpoint list's cut addresses have their whole text as the hint.

    contrast_window_test.py <vellora-testapp> [--shots DIR]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from harness import free_port, skip, wait_until, window_session  # noqa: E402
from servers_window_test import TamperProxy  # noqa: E402
from views_journeys_test import ViewsPage, peer_port  # noqa: E402

TESTAPP = sys.argv[1]
NONE = "http://opcfoundation.org/UA/SecurityPolicy#None"

# Collects the shown texts: for each, its colour (opacity applied), size, weight, what it needs and
# up to 15 points inside its visible boxes. Kept in window.__contrast for the measure below.
COLLECT = r"""
const rgba = (c) => {
  const m = (c.match(/[\d.]+/g) || []).map(Number);
  return m.length === 3 ? [...m, 1] : m.length === 4 ? m : [0, 0, 0, 0];
};
const CONTROL = 'button, a[href], input, select, textarea, label, [draggable="true"], [role="button"]';
const visible = (el) => {
  const s = getComputedStyle(el);
  return s.visibility === 'visible' && el.getClientRects().length > 0;
};
const opacityOf = (el) => {
  let o = 1;
  for (let p = el; p; p = p.parentElement) o *= Number(getComputedStyle(p).opacity);
  return o;
};
// The rectangle of the window that `el`'s ancestors leave visible (boxes that clip their overflow).
const clipOf = (el) => {
  let c = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  for (let p = el.parentElement; p; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const r = p.getBoundingClientRect();
    c = { left: Math.max(c.left, r.left + p.clientLeft), top: Math.max(c.top, r.top + p.clientTop),
          right: Math.min(c.right, r.left + p.clientLeft + p.clientWidth),
          bottom: Math.min(c.bottom, r.top + p.clientTop + p.clientHeight) };
  }
  return c;
};
// Points spread over the visible part of each box that nothing else covers (a dialog's overlay, a
// table's sticky header): the element itself, one inside it or one it lies in is hit there.
const points = (el, rects, clip) => {
  const out = [];
  const shown = (x, y) => {
    const hit = document.elementFromPoint(x, y);
    return !!hit && (el.contains(hit) || hit.contains(el));
  };
  for (const r of rects) {
    const left = Math.max(r.left, clip.left) + 1, right = Math.min(r.right, clip.right) - 1;
    const top = Math.max(r.top, clip.top) + 1, bottom = Math.min(r.bottom, clip.bottom) - 1;
    if (right - left < 1 || bottom - top < 1) continue;
    for (const fx of [0, 0.25, 0.5, 0.75, 1]) for (const fy of [0.15, 0.5, 0.85]) {
      const [x, y] = [left + fx * (right - left), top + fy * (bottom - top)];
      if (shown(x, y)) out.push([x, y]);
    }
  }
  return out;
};
// The colour of a field's placeholder: the last rule of the style sheet for ::placeholder that the
// field matches, resolved through a probe element (the rule may name a variable).
const placeholderColour = (input) => {
  let colour = null;
  for (const sheet of document.styleSheets)
    for (const rule of sheet.cssRules) {
      if (!rule.selectorText || !rule.style.color) continue;
      for (const sel of rule.selectorText.split(',')) {
        const base = sel.trim().replace(/::?(-webkit-input-)?placeholder$/, '');
        if (base !== sel.trim() && input.matches(base || '*')) colour = rule.style.color;
      }
    }
  if (!colour) return getComputedStyle(input).color;
  const probe = document.createElement('span');
  probe.style.color = colour;
  input.parentElement.appendChild(probe);
  const c = getComputedStyle(probe).color;
  probe.remove();
  return c;
};
const need = (el, size, weight) => {
  if (el.closest('[aria-hidden="true"]')) return el.closest(CONTROL) ? 3 : 0;
  return size >= 24 || (size >= 18.66 && weight >= 700) ? 3 : 4.5;
};
const items = [];
const add = (el, text, rects, colour) => {
  if (!visible(el) || el.closest(':disabled, [aria-disabled="true"]')) return;
  const s = getComputedStyle(el);
  const size = parseFloat(s.fontSize), weight = Number(s.fontWeight) || 400;
  const wanted = need(el, size, weight);
  const opacity = opacityOf(el);
  if (!wanted || opacity === 0) return;
  const at = points(el, rects, clipOf(el));
  if (!at.length) return;
  const fg = rgba(colour);
  fg[3] *= opacity;
  const cls = (e) => e.tagName.toLowerCase() + (e.getAttribute('class') ? '.' + e.getAttribute('class').trim().split(/\s+/).join('.') : '');
  items.push({ text: text.trim().slice(0, 48), where: cls(el.parentElement) + ' > ' + cls(el), fg, size, weight, need: wanted, at });
};
const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n = walk.nextNode(); n; n = walk.nextNode()) {
  if (!n.textContent.trim() || !n.parentElement) continue;
  const range = document.createRange();
  range.selectNodeContents(n);
  add(n.parentElement, n.textContent, [...range.getClientRects()], getComputedStyle(n.parentElement).color);
}
for (const input of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
  if (input.value || !input.placeholder) continue;
  const r = input.getBoundingClientRect(), s = getComputedStyle(input);
  const box = { left: r.left + parseFloat(s.paddingLeft) + input.clientLeft, top: r.top + parseFloat(s.paddingTop) + input.clientTop,
                right: r.right - parseFloat(s.paddingRight) - input.clientLeft, bottom: r.bottom - parseFloat(s.paddingBottom) - input.clientTop };
  add(input, 'placeholder: ' + input.placeholder, [box], placeholderColour(input));
}
window.__contrast = items;
return items.length;
"""

# Every text transparent (and nothing moving), so a screenshot shows what the texts stand on. A live
# value's flash is a passing mark: the value is measured on what it keeps standing on. The page's
# policy refuses a style element of a script's own; rules added to its sheet are allowed.
HIDE = r"""
const sheet = [...document.styleSheets].pop();
const rules = [
  `*, *::before, *::after { color: transparent !important; -webkit-text-fill-color: transparent !important;
     text-shadow: none !important; caret-color: transparent !important; transition: none !important; }`,
  `::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important; }`,
  `.flash, .flash[data-step] { animation: none !important; background: none !important; }`,
];
for (const rule of rules) sheet.insertRule(rule, sheet.cssRules.length);
window.__contrastRules = rules.length;
"""
SHOW = r"""
const sheet = [...document.styleSheets].pop();
for (; window.__contrastRules > 0; window.__contrastRules--) sheet.deleteRule(sheet.cssRules.length - 1);
"""

# Reads the screenshot (a PNG in Base64) into a canvas and measures each collected text against the
# pixels at its points. Answers the texts below what they need, and how many were measured.
MEASURE = r"""
const [png, done] = arguments;
const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
const lum = ([r, g, b]) => 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
const ratio = (a, b) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
const hex = (c) => '#' + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
const img = new Image();
img.onerror = () => done('the screenshot did not load');
img.onload = () => {
  const canvas = document.createElement('canvas');
  canvas.width = img.width;
  canvas.height = img.height;
  const ctx = canvas.getContext('2d');
  ctx.drawImage(img, 0, 0);
  const data = ctx.getImageData(0, 0, img.width, img.height).data;
  const scale = img.width / innerWidth;
  const low = [];
  for (const t of window.__contrast) {
    let worst = null;
    for (const [x, y] of t.at) {
      const i = (Math.min(img.height - 1, Math.floor(y * scale)) * img.width + Math.min(img.width - 1, Math.floor(x * scale))) * 4;
      const bg = [data[i], data[i + 1], data[i + 2]];
      const fg = t.fg.slice(0, 3).map((v, k) => v * t.fg[3] + bg[k] * (1 - t.fg[3]));
      const r = ratio(lum(fg), lum(bg));
      if (!worst || r < worst.ratio) worst = { ratio: r, fg: hex(fg), bg: hex(bg) };
    }
    if (worst.ratio < t.need)
      low.push({ text: t.text, where: t.where, ratio: Math.round(worst.ratio * 100) / 100, need: t.need,
                 fg: worst.fg, bg: worst.bg, size: t.size });
  }
  done({ measured: window.__contrast.map((t) => t.text), low });
};
img.src = 'data:image/png;base64,' + png;
"""


class ContrastPage(ViewsPage):
    def nav(self, n):
        self.click(f".sidebar-nav .nav-item:nth-child({n})")
        self.wait(f"view {n}", "return document.querySelectorAll('.view-keep')[arguments[0]].classList.contains('on')", n - 1)

    def low_contrast(self, state, *shown):
        """The shown texts of `state` that read below what they need (see the module's text). Each
        of `shown` must begin one of the texts measured: the state shows what it is there for."""
        self.painted()
        count = self.js(COLLECT)
        assert count > 0, f"no texts in {state}"
        self.js(HIDE)
        try:
            self.painted()
            self.script(self.FRAMES_ON)
            try:
                png = self.call("GET", "/screenshot")
            finally:
                self.script(self.FRAMES_OFF)
        finally:
            self.js(SHOW)
        answer = self.call("POST", "/execute/async", {"script": MEASURE, "args": [png]})
        assert isinstance(answer, dict), f"{state}: {answer}"
        self.painted()
        self.shot(f"contrast-{state}")
        print(f"# {state}: {len(answer['measured'])} texts measured", flush=True)
        missing = [t for t in shown if not any(m.startswith(t) for m in answer["measured"])]
        assert not missing, f"{state} does not show {missing}: {answer['measured']}"
        return [dict(low, state=state) for low in answer["low"]]


def empty_views(page):
    low = []
    wait_until("the Servers view", lambda: page.text(".view-servers .empty-state .title") == "no servers configured")
    low += page.low_contrast("servers-empty", "no servers configured", "add a connection to start")
    for n, name, shown in ((2, "browser-empty", "select a connected server"),
                           (3, "monitors-empty", "select a connection from the sidebar")):
        page.nav(n)
        low += page.low_contrast(name, shown)
    page.nav(1)
    return low


def settings(page):
    low = []
    page.click(".sidebar-settings")
    page.wait("the settings", "return !!__t.q('.settings-modal')")
    for tab in range(3):
        page.js("document.querySelectorAll('.settings-tab')[arguments[0]].click()", tab)
        low += page.low_contrast(f"settings-{tab}", ("Connect timeout", "Version", "Current version")[tab])
        if tab == 0:  # the tab's end, scrolled into view
            page.js("[...document.querySelectorAll('.settings-modal .modal-body *')].pop().scrollIntoView({ block: 'nearest' })")
            low += page.low_contrast("settings-0-end", "Monitor mode")
    page.click(".settings-modal .modal-close")
    page.wait("the settings closed", "return !__t.q('.settings-modal')")
    return low


def connection_dialog(page, port, proxy_binary):
    """Servers found, endpoints that name a long address on another port, the dialled-address note;
    the cut endpoint addresses have their whole text as the hint."""
    long_path = "/" + "/".join(f"segment-{i:02d}-of-a-long-endpoint-path" for i in range(4))
    proxy = TamperProxy(proxy_binary, port, f"opc.tcp://127.0.0.1:{free_port()}{long_path}")
    try:
        page.click(".view-servers .view-header [aria-label='new connection']")
        page.wait("the dialog", "return !!__t.q('#conn-url')")
        low = page.low_contrast("connection-dialog-empty", "placeholder: My Server")
        page.js("__t.type(__t.q('#conn-url'), arguments[0], true)", f"opc.tcp://127.0.0.1:{proxy.port}/")
        page.wait("the servers found", "return __t.click(__t.q('.connection-modal button.result-item'))")
        page.wait("an endpoint chosen", "const e = [...document.querySelectorAll('.connection-modal button.result-item')]"
                  ".find((b) => b.querySelector('.r-name')?.textContent.endsWith('#None / None'));"
                  " return __t.click(e) && !!__t.q('.connection-modal .dialled-address');")
        page.js("__t.q('.connection-modal .result-item.selected').scrollIntoView({ block: 'nearest' })")
        subs = page.js("""return [...document.querySelectorAll('.connection-modal .result-item .r-sub')]
            .map((e) => [e.textContent, e.title, e.scrollWidth > e.clientWidth + 1])""")
        cut = [s for s in subs if s[2]]
        assert any(long_path in t for t, _, _ in cut), f"no endpoint address cut: {subs}"
        low += page.low_contrast("connection-dialog-endpoints", "opc.tcp://127.0.0.1")
        page.js("__t.q('.connection-modal .dialled-address').scrollIntoView({ block: 'nearest' })")
        low += page.low_contrast("connection-dialog-dialled", "the server names")
        page.click(".connection-modal .modal-foot [aria-label=cancel]")
        page.wait("the dialog closed", "return !__t.q('.connection-modal')")
        return low, [t for t, title, _ in cut if t != title]
    finally:
        proxy.close()


def connected_views(page, port):
    low = []
    url = f"opc.tcp://127.0.0.1:{port}"
    conn = page.core("connect", {"name": "peer", "url": url, "endpointUrl": url, "securityPolicy": NONE,
                                 "username": "", "password": ""})["id"]
    # Int32 goes live; the structure (not writable) and the bad status stay off until they are.
    nodes = [("Dynamic.Counter", "UInt32"), ("Scalar.Int32", "Int32"), ("Struct.BuildInfo", "BuildInfo"),
             ("Status.Bad", "Double")]
    group = page.core("create_monitor", {"connId": conn, "name": "contrast"})
    saved = [page.core("save_node", {"connId": conn, "monitorId": group["id"], "nodeId": f"ns=1;s={n}",
                                     "browseName": n, "displayName": n, "dataType": t}) for n, t in nodes]
    page.core("start_monitoring", {"id": saved[0]["id"]})
    page.reload()
    page.wait("the connection", "return __t.click([...document.querySelectorAll('.conn-item')].find((r) => r.textContent.includes('peer')))")

    page.nav(1)
    page.wait("the row", "return !!__t.q('.view-keep.on .servers-table .drag-handle-cell')")
    low += page.low_contrast("servers-connected", "⠿", "● connected")

    page.nav(2)
    page.wait("the tree", "return !!__t.row('Objects')")
    for folder in ("Vellora", "Scalar"):
        page.wait(f"the folder {folder}", "const r = __t.row(arguments[0]); if (!r) return false;"
                  " if (r.closest('.tree-node').getAttribute('aria-expanded') !== 'true') r.querySelector('.tree-twist').click(); return true;", folder)
    page.wait("the row Scalar.Int32", "return __t.click(__t.row('Scalar.Int32'))")
    page.wait("the detail", "return __t.q('.detail h2')?.textContent === 'Scalar.Int32' && !__t.q('.detail.loading') && !!__t.q('.detail .prompt')")
    low += page.low_contrast("browser-detail", "$", "Scalar.Int32")

    rows = "[...document.querySelectorAll('.view-keep.on .monitor-table tbody tr')]"
    page.nav(3)
    page.wait("a live row beside rows that are not", f"const r = {rows}; return r.length === {len(nodes)}"
              " && r.some((tr) => !!tr.querySelector('.cell-value')) && r.some((tr) => tr.textContent.includes('—'))")
    low += page.low_contrast("monitors-not-live", "—", "Dynamic.Counter")
    page.click(".view-monitors [aria-label='make all live']")
    page.wait("the values", f"return {rows}.filter((tr) => !!tr.querySelector('td:nth-child(5) .cell-value')).length >= 2")
    page.click('[aria-label="capture snapshot"]')
    page.wait("the snapshot", f"return {rows}.some((tr) => !!tr.querySelector('td:nth-child(6) .cell-value'))")
    low += page.low_contrast("monitors-live")
    page.click('[aria-label="upload snapshot values"]')
    page.wait("the upload dialog", "return [...document.querySelectorAll('.modal-wide .snap-table td')].some((td) => td.textContent.trim() === 'not writable')")
    low += page.low_contrast("snapshot-upload", "captured ", "not writable", "read failed")
    page.click(".modal-wide [aria-label=close]")
    page.wait("the upload dialog closed", "return !__t.q('.modal-wide')")
    return low


def main():
    port = peer_port()
    proxy_binary = os.environ.get("VELLORA_TAMPER_PROXY")
    if not proxy_binary:
        skip("VELLORA_TAMPER_PROXY is not set")
    with window_session(TESTAPP) as (driver, _display):
        page = ContrastPage(driver)
        page.wait("the page", "return !!document.querySelector('.sidebar')")
        page.call("POST", "/window/rect", {"width": 1280, "height": 800})
        page.wait("1280 x 800", "return innerWidth === 1280 && innerHeight === 800")
        low = empty_views(page)
        low += settings(page)
        dialog, unhinted = connection_dialog(page, port, proxy_binary)
        low += dialog + connected_views(page, port)
        for t in low:
            print(f"# {t['state']}: {t['ratio']} < {t['need']} {t['fg']} on {t['bg']} {t['size']}px {t['where']} {t['text']!r}", flush=True)
        assert not low, f"{len(low)} texts below their contrast"
        assert not unhinted, f"cut addresses without their whole text as the hint: {unhinted}"
        print("ok - every shown text reads at 4.5 : 1 (large text and control glyphs 3 : 1) in every view and dialog", flush=True)


if __name__ == "__main__":
    main()
