"""The real window, driven through WebKitWebDriver: the page runs under its content-security
policy, commands and events cross the bridge, the shell's commands obey the window's capability,
the window opens at its configured size or its saved state, and its state is saved at exit."""
import os
import sys

from harness import Display, UserDirs, WebDriver, wait_until

TESTAPP = sys.argv[1]


def start(display, dirs, *args):
    driver = WebDriver(TESTAPP, dirs.env(display), args=["--automation", *args])
    # The page's own module has run once it has rendered into its root.
    wait_until("the page", lambda: driver.script(
        "const r = document.getElementById('root'); return !!r && r.childElementCount > 0;"))
    return driver


def page_runs_under_the_policy(driver):
    blocked = driver.script("""
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true';
        document.head.appendChild(s);
        return window.__inlineRan === undefined;""")
    assert blocked, "an inline script ran: no content-security policy"
    answer = driver.invoke("get_app_info")
    info = answer.get("ok")
    assert info and (info["name"], info["version"], info["identifier"]) == (
        "Vellora", "0.2.0", "com.tammerloft.vellora"), answer


def bridge_answers_and_refusals(driver):
    cases = [
        ("no_such_command", {}, {"err": "Command no_such_command not found"}),
        ("GET_APP_INFO", {}, {"err": "Command GET_APP_INFO not found"}),
        # The page may write the clipboard (its copy buttons), not read it.
        ("shell:clipboard.write_text", {"text": "x"}, {"ok": None}),
        ("shell:clipboard.write_text", {}, {"err": "missing field `text`"}),
        ("shell:clipboard.read_text", {}, {"err": "Command shell:clipboard.read_text not allowed by ACL"}),
        ("shell:window.set_size", {}, {"err": "Command shell:window.set_size not allowed by ACL"}),
        # A shell command without a handler is not granted either.
        ("shell:window.theme", {}, {"err": "Command shell:window.theme not allowed by ACL"}),
        ("shell:menu.create", {}, {"err": "Command shell:menu.create not allowed by ACL"}),
        ("shell:event.listen", {}, {"err": "missing field `event`"}),
        ("shell:webview.set_zoom", {"value": 0}, {"err": "invalid zoom factor 0"}),
        ("shell:window.title", {}, {"ok": "Vellora"}),
        ("shell:app.version", {}, {"ok": "0.2.0"}),
        ("shell:app.identifier", {}, {"ok": "com.tammerloft.vellora"}),
        ("shell:window.is_minimized", {}, {"ok": False}),
        ("shell:window.is_fullscreen", {}, {"ok": False}),
        ("shell:window.is_resizable", {}, {"ok": True}),
        ("shell:window.is_visible", {}, {"ok": True}),
        ("shell:window.scale_factor", {}, {"ok": 1}),
        ("shell:webview.set_zoom", {"value": 1.25}, {"ok": None}),
        ("shell:webview.set_zoom", {"value": 1}, {"ok": None}),
        ("shell:window.is_maximized", {}, {"ok": False}),
        ("shell:window.is_decorated", {}, {"ok": False}),
    ]
    for cmd, args, expected in cases:
        got = driver.invoke(cmd, args)
        assert got == expected and type(next(iter(got.values()))) is type(
            next(iter(expected.values()))), (cmd, got, expected)


def events_reach_every_listener(driver):
    got = driver._call("POST", f"/session/{driver.session}/execute/async", {"script": """
        const done = arguments[0];
        const seen = [];
        const bridge = window.__VELLORA__;
        // A listener of whole runs gets the payloads as the text of their array, and their count.
        const runs = (text, count) => {
          const all = JSON.parse(text);
          for (const p of all) seen.push(['c', p, all.length === count]);
        };
        Promise.all([bridge.listen('e2e-ping', (p) => seen.push(['a', p])),
                     bridge.listen('e2e-ping', (p) => seen.push(['b', p])),
                     bridge.listenRawAll('e2e-ping', runs)])
          .then(async ([endA, endB, endC]) => {
            await bridge.invoke('shell:event.emit', {event: 'e2e-ping', payload: {n: 1}});
            await new Promise((r) => setTimeout(r, 300));
            await endA();
            await bridge.invoke('shell:event.emit', {event: 'e2e-ping', payload: {n: 2}});
            await bridge.invoke('shell:event.emit', {event: 'e2e-ping', payload: {n: 3}});
            await new Promise((r) => setTimeout(r, 300));
            await endB();
            await endC();
            done(seen);
          }, (e) => done(String(e)));""", "args": []})
    assert sorted(map(str, got)) == sorted(map(str, [
        ["a", {"n": 1}], ["b", {"n": 1}], ["b", {"n": 2}], ["b", {"n": 3}],
        ["c", {"n": 1}, True], ["c", {"n": 2}, True], ["c", {"n": 3}, True]])), got


def first_start_geometry(driver):
    size = driver.invoke("shell:window.inner_size")["ok"]
    assert size == {"width": 1240, "height": 820}, size
    pos = driver.invoke("shell:window.outer_position")["ok"]
    # Centred on the 1920 x 1080 screen.
    assert abs(pos["x"] - 340) <= 40 and abs(pos["y"] - 130) <= 40, pos


def maximize_follows_the_resize_notification(driver):
    got = driver._call("POST", f"/session/{driver.session}/execute/async", {"script": """
        const done = arguments[0];
        const bridge = window.__VELLORA__;
        let resized = 0;
        const until = async (cond) => {
          for (let i = 0; i < 200 && !(await cond()); i++) await new Promise((r) => setTimeout(r, 100));
          return cond();
        };
        bridge.listen('shell:window-resized', () => resized++).then(async (end) => {
          await bridge.invoke('shell:window.toggle_maximize');
          const max = await until(() => bridge.invoke('shell:window.is_maximized'));
          // The notification may come after the state has changed.
          const notified = await until(() => resized > 0);
          await bridge.invoke('shell:window.drag_region_double_click');
          const restored = await until(async () => !(await bridge.invoke('shell:window.is_maximized')));
          await end();
          done({max, notified, restored});
        }, (e) => done(String(e)));""", "args": []})
    assert got == {"max": True, "notified": True, "restored": True}, got


def drag_regions(driver):
    """A double click in a "deep" region toggles maximize; on a control inside it, in a "false"
    region or outside any region it does nothing."""
    got = driver._call("POST", f"/session/{driver.session}/execute/async", {"script": """
        const done = arguments[0];
        const bridge = window.__VELLORA__;
        const el = (html) => { const d = document.createElement('div'); d.innerHTML = html;
                               document.body.appendChild(d.firstElementChild);
                               return document.body.lastElementChild; };
        const deep = el('<div data-vellora-drag-region="deep"><span>t</span><button>b</button></div>');
        const never = el('<div data-vellora-drag-region="false"><span>s</span></div>');
        const self = el('<div data-vellora-drag-region><span>s</span></div>');
        const plain = el('<div><span>p</span></div>');
        const press = (target) => target.dispatchEvent(new MouseEvent('mousedown',
            {bubbles: true, button: 0, detail: 2}));
        const settle = async (want) => {
          for (let i = 0; i < 30; i++) {
            if ((await bridge.invoke('shell:window.is_maximized')) === want) return want;
            await new Promise((r) => setTimeout(r, 100));
          }
          return !want;
        };
        (async () => {
          const out = {};
          for (const [name, target] of [['button', deep.querySelector('button')],
                                        ['false', never.querySelector('span')],
                                        ['self-child', self.querySelector('span')],
                                        ['plain', plain.querySelector('span')]]) {
            press(target);
            out[name] = await settle(true);
          }
          press(deep.querySelector('span'));
          out.deep = await settle(true);
          press(deep);
          out.deepAgain = await settle(false);
          press(self);
          out.self = await settle(true);
          press(self);
          await settle(false);
          for (const e of [deep, never, self, plain]) e.remove();
          done(out);
        })().catch((e) => done(String(e)));""", "args": []})
    assert got == {"button": False, "false": False, "self-child": False, "plain": False,
                   "deep": True, "deepAgain": False, "self": True}, got


def close_saves_the_state(driver, dirs):
    # The state is written only on exit, whole (by a rename): what appears after the earlier file
    # is gone is the record of this close.
    if os.path.exists(dirs.state_file):
        os.remove(dirs.state_file)
    # The application ends with the window, so the answer may never reach the driver.
    try:
        driver.script("window.__VELLORA__.invoke('shell:window.close'); return true;")
    except AssertionError:
        pass
    wait_until("the window-state file", lambda: os.path.exists(dirs.state_file))
    return dirs.read_state()["main"]


def main():
    display = Display()
    dirs = UserDirs()
    try:
        print("first start ...", flush=True)
        driver = start(display, dirs)
        try:
            page_runs_under_the_policy(driver)
            bridge_answers_and_refusals(driver)
            events_reach_every_listener(driver)
            first_start_geometry(driver)
            if display.wm:
                maximize_follows_the_resize_notification(driver)
                drag_regions(driver)
            record = close_saves_the_state(driver, dirs)
        finally:
            driver.close()
        assert (record["width"], record["height"], record["maximized"]) == (1240, 820, False), record
        assert record["decorated"] is False and record["visible"] is True, record

        print("saved state restored ...", flush=True)
        # A file that says the window was not visible does not start the program without one.
        dirs.write_state({"width": 1000, "height": 700, "x": 100, "y": 50, "prev_x": 100,
                          "prev_y": 50, "maximized": False, "visible": False, "decorated": False,
                          "fullscreen": False})
        driver = start(display, dirs)
        try:
            assert driver.invoke("shell:window.is_visible") == {"ok": True}
            assert driver.invoke("shell:window.inner_size")["ok"] == {"width": 1000, "height": 700}
            pos = driver.invoke("shell:window.outer_position")["ok"]
            assert abs(pos["x"] - 100) <= 10 and abs(pos["y"] - 50) <= 10, pos
        finally:
            driver.close()

        if display.wm:
            print("maximized state kept ...", flush=True)
            driver = start(display, dirs)
            try:
                driver.invoke("shell:window.toggle_maximize")
                wait_until("maximized", lambda: driver.invoke("shell:window.is_maximized")["ok"])
                record = close_saves_the_state(driver, dirs)
            finally:
                driver.close()
            # The normal size and position are kept beside the maximized flag.
            assert record["maximized"] is True, record
            assert (record["width"], record["height"]) == (1000, 700), record
            assert abs(record["prev_x"] - 100) <= 10 and abs(record["prev_y"] - 50) <= 10, record
            driver = start(display, dirs)
            try:
                wait_until("maximized", lambda: driver.invoke("shell:window.is_maximized")["ok"])
                driver.invoke("shell:window.toggle_maximize")
                wait_until("restored", lambda: driver.invoke("shell:window.inner_size")["ok"] ==
                           {"width": 1000, "height": 700})
            finally:
                driver.close()

        print("--reset forgets it ...", flush=True)
        driver = start(display, dirs, "--reset")
        try:
            assert driver.invoke("shell:window.inner_size")["ok"] == {"width": 1240, "height": 820}
        finally:
            driver.close()
        print("ok", flush=True)
    finally:
        dirs.close()
        display.close()


if __name__ == "__main__":
    main()
