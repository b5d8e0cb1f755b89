"""The page bridge answers only the application's own page: a page of another origin (served here
on loopback) is never loaded into the window, and where a test build lets the window load one
anyway, the bridge refuses it and answers the own page again once the window is back there."""
import http.server
import os
import sys
import threading

from harness import Display, UserDirs, WebDriver, wait_until

TESTAPP = sys.argv[1]
REFUSED = "the bridge answers only the application's own page"


class ForeignPage:
    """A page on 127.0.0.1 that counts the requests it gets."""

    def __init__(self):
        page = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                page.requests += 1
                body = b"<!doctype html><title>foreign</title><p>foreign</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.requests = 0
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start(display, dirs, output=None, **env):
    driver = WebDriver(TESTAPP, dirs.env(display, **env), args=["--automation"], output=output)
    wait_until("the page", lambda: driver.script(
        "const r = document.getElementById('root'); return !!r && r.childElementCount > 0;"))
    return driver


def post_raw(driver, cmd):
    """Sends one message to the bridge's channel itself, as any script in the view could."""
    return driver._call("POST", f"/session/{driver.session}/execute/async", {
        "script": "const [cmd, done] = arguments;"
                  "window.webkit.messageHandlers.vellora.postMessage({cmd, args: '{}'}).then("
                  "  (reply) => done({reply}), (e) => done({error: String(e)}));",
        "args": [cmd]})


def refusals(output, url):
    """How many navigations to `url` the window wrote that it refused."""
    with open(output) as f:
        return f.read().count(f"vellora: navigation refused: {url}\n")


def foreign_pages_are_not_loaded(display, foreign):
    dirs = UserDirs()
    output = os.path.join(dirs.root, "window.log")
    driver = start(display, dirs, output)
    origin = foreign.url.rstrip("/")
    try:
        # The window refuses to navigate away; the page's content-security policy refuses a frame.
        cases = (
            ("location.href = arguments[0];", "the navigation refused",
             lambda: refusals(output, foreign.url) == 1),
            ("window.refusedFrames = [];"
             "document.addEventListener('securitypolicyviolation', (e) => {"
             "  if (e.effectiveDirective === 'frame-src') window.refusedFrames.push(e.blockedURI); });"
             "const f = document.createElement('iframe'); f.src = arguments[0];"
             "document.body.appendChild(f);", "the frame refused",
             lambda: origin in driver.script("return window.refusedFrames;")),
        )
        for how, what, refused in cases:
            driver.script(how, foreign.url)
            wait_until(what, refused)
            assert driver.script("return location.href;") == "vellora://localhost/index.html"
        assert foreign.requests == 0, foreign.requests
        assert driver.invoke("get_app_info")["ok"]["name"] == "Vellora"
    finally:
        driver.close()
        dirs.close()


def a_foreign_page_is_refused(display, foreign):
    dirs = UserDirs()
    driver = start(display, dirs, VELLORA_TEST_FOREIGN_NAVIGATION="1")
    try:
        assert post_raw(driver, "get_app_info")["reply"].startswith("o{"), "own page refused"
        # A name is compared whole: one with a NUL inside names no command.
        for cmd, text in (("get_app_info\0junk", "Command get_app_info\0junk not found"),
                          ("shell:window.is_maximized\0x",
                           "Command shell:window.is_maximized\0x not allowed by ACL")):
            assert post_raw(driver, cmd) == {"reply": "e" + text}, repr(cmd)
        driver._call("POST", f"/session/{driver.session}/url", {"url": foreign.url})
        wait_until("the foreign page", lambda: driver.script("return document.title;") == "foreign")
        for cmd in ("get_app_info", "list_connections", "shell:window.is_maximized"):
            assert post_raw(driver, cmd) == {"reply": "e" + REFUSED}, cmd
        # The bridge's own script is injected into every top frame; it is refused just the same.
        assert driver.invoke("get_app_info") == {"err": REFUSED}
        driver._call("POST", f"/session/{driver.session}/url",
                     {"url": "vellora://localhost/index.html"})
        wait_until("the own page", lambda: driver.invoke("get_app_info").get("ok"))
    finally:
        driver.close()
        dirs.close()


def main():
    display = Display()
    foreign = ForeignPage()
    try:
        print("foreign pages are not loaded ...", flush=True)
        foreign_pages_are_not_loaded(display, foreign)
        print("a foreign page is refused ...", flush=True)
        a_foreign_page_is_refused(display, foreign)
        print("ok", flush=True)
    finally:
        foreign.close()
        display.close()


if __name__ == "__main__":
    main()
