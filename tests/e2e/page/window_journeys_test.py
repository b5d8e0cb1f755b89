"""Journeys through the real window (WebKitWebDriver under Xvfb): the page's chrome starts under the
content-security policy, Ctrl+"=" zooms the web view to 110 %, and a double click in the title bar
turns Maximize into Restore and back through the Restore button. Uses the shell tests' harness."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from harness import Page, wait_until, window_session  # noqa: E402

TESTAPP = sys.argv[1]


def keys(*values):
    return {"type": "key", "id": "keyboard", "actions": list(values)}


def chord(modifier, key):
    return keys({"type": "keyDown", "value": modifier}, {"type": "keyDown", "value": key},
                {"type": "keyUp", "value": key}, {"type": "keyUp", "value": modifier})


CONTROL = "\ue009"


def double_click_at(x, y):
    return {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
        {"type": "pointerMove", "x": x, "y": y, "origin": "viewport", "duration": 0},
        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}


def click_at(x, y):
    return {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
        {"type": "pointerMove", "x": x, "y": y, "origin": "viewport", "duration": 0},
        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}


def chrome_starts_under_the_policy(page):
    # Bounds for a loaded machine: only a failure waits that long.
    wait_until("the chrome", lambda: page.script(
        "return !!document.querySelector('.app .titlebar') && !!document.querySelector('.sidebar');"))
    wait_until("the app info in the sidebar", lambda: page.text(".sidebar-version-line") == "v0.2")
    blocked = page.script("""
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true';
        document.head.appendChild(s);
        return window.__inlineRan === undefined;""")
    assert blocked, "an inline script ran"
    assert page.text(".titlebar-title") == "Vellora"
    assert page.script("return document.querySelector('.titlebar-icon').naturalWidth") == 64


def ctrl_equal_zooms_to_110(page):
    width = page.script("return window.innerWidth")
    page.actions(chord(CONTROL, "="))
    wait_until("the zoom chip", lambda: page.text(".zoom-chip") == "110%")
    # The shell applied the factor: the layout viewport shrank by it.
    wait_until("the web view's zoom", lambda: abs(page.script("return window.innerWidth") - width / 1.1) <= 2)
    page.actions(chord(CONTROL, "0"))
    wait_until("100 %", lambda: page.text(".zoom-chip") is None)
    wait_until("the web view back at 100 %", lambda: page.script("return window.innerWidth") == width)


def double_click_maximizes_and_restore_restores(page):
    assert page.label(".titlebar-buttons button:nth-child(2)") == "Maximize"
    # Left of the centred title, where nothing but the bar itself takes the press.
    bar_y = 20
    page.script("window.__downs = []; window.addEventListener('mousedown', (e) => window.__downs.push(e.detail), true);")
    # Under a loaded machine the two synthesised clicks may land further apart than the double-click
    # time; the shell then sees two single presses. Retry only while the window is not maximized.
    for _ in range(3):
        page.actions(double_click_at(300, bar_y))
        try:
            wait_until("maximized", lambda: page.driver.invoke("shell:window.is_maximized").get("ok"))
            break
        except AssertionError:
            continue
    else:
        raise AssertionError(f"never maximized; presses seen: {page.script('return window.__downs')}")
    wait_until("Restore", lambda: page.label(".titlebar-buttons button:nth-child(2)") == "Restore")
    x, y = page.center(".titlebar-buttons button:nth-child(2)")
    page.actions(click_at(x, y))
    wait_until("Maximize", lambda: page.label(".titlebar-buttons button:nth-child(2)") == "Maximize")


def main():
    with window_session(TESTAPP) as (driver, display):
        page = Page(driver)
        chrome_starts_under_the_policy(page)
        print("ok - the chrome starts under the policy", flush=True)
        ctrl_equal_zooms_to_110(page)
        print("ok - Ctrl+= zooms to 110 %", flush=True)
        if display.wm:
            double_click_maximizes_and_restore_restores(page)
            print("ok - double click maximizes, Restore restores", flush=True)
        else:
            print("skip - no window manager: maximize is not checked", flush=True)


if __name__ == "__main__":
    main()
