#!/usr/bin/env python3
"""Prints how the real window's Monitors view holds up with 2000 live rows: values per second that
the core produces and that reach the page (the window hands the page only the newest value of a
node), the page's longest task (the largest delay of a 10 ms timer) while they arrive, whether the
value cells keep flashing, and the CPU time of the web process's threads per second and per
thousand values produced (steadier than the longest task on a busy machine). Real core, real peer
(tests/peer, folder Churn, values that change at every sample), WebKitWebDriver under Xvfb. Not a
test: it only prints.

    python3 bench/page/monitors_window.py build/src/vellora-testapp [seconds] [polling|subscription] [poll ms] [shown|hidden]

"hidden" measures the delivery alone: the rows go live in the Monitors view, then the Servers view is
shown while the values keep arriving.

At the full rate (poll 100 ms) the page thread of a busy machine is saturated and the figure per
value is bounded by that; a slower poll (e.g. 1000) shows what one hand-over and the quiet page cost.
"""
import os
import sys
import time

from peer_window import connected_window, wait_until, web_process_cpu
ROWS = 2000

# Saves the rows and starts their monitoring through the bridge, a hundred calls at a time.
SETUP = """
const done = arguments[arguments.length - 1];
const [connId, settings, rows] = arguments;
const V = window.__VELLORA__;
(async () => {
  await V.invoke("set_connection_settings", { settings });
  for (let i = 0; i < rows; i += 100) {
    const saved = await Promise.all(Array.from({ length: Math.min(100, rows - i) }, (_, k) => V.invoke("save_node", {
      connId, monitorId: "", nodeId: "ns=1;s=Churn." + String(i + k).padStart(4, "0"), browseName: "Churn." + (i + k),
      displayName: "Churn." + String(i + k).padStart(4, "0"), dataType: "Double" })));
    await Promise.all(saved.map((n) => V.invoke("start_monitoring", { id: n.id })));
  }
  done(true);
})().catch((e) => done(String(e)));
"""

# A page listener counts events; a 10 ms timer measures how late the page gets to it.
PROBE = """
window.__bench = { events: 0, longest: 0, last: performance.now(), flashes: new Set() };
window.__VELLORA__.listenRaw("data-change", () => window.__bench.events++);
const tick = () => {
  const b = window.__bench, now = performance.now();
  b.longest = Math.max(b.longest, now - b.last - 10);
  b.last = now;
  const cell = document.querySelector(".monitor-table tbody tr .cell-value");
  if (cell && cell.classList.contains("flash")) b.flashes.add(cell);
  setTimeout(tick, 10);
};
setTimeout(tick, 10);
"""
READ = "const b = window.__bench; const out = [b.events, b.longest, b.flashes.size]; b.longest = 0; return out;"


def produced(driver):
    """Live values the core has produced so far (a command of the test build), or None."""
    answer = driver.invoke("test_values_produced")
    return answer.get("ok")


def main():
    binary = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    mode = sys.argv[3] if len(sys.argv) > 3 else "subscription"
    poll_ms = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    hidden = len(sys.argv) > 5 and sys.argv[5] == "hidden"
    settings = {"connect_timeout_secs": 20, "request_timeout_secs": 60, "session_timeout_secs": 60,
                "connect_retries": 3, "monitor_mode": mode, "poll_interval_ms": poll_ms}

    def setup(driver, conn):
        driver._call("POST", f"/session/{driver.session}/timeouts", {"script": 600000})
        started = time.monotonic()
        ok = driver._call("POST", f"/session/{driver.session}/execute/async",
                          {"script": SETUP, "args": [conn, settings, ROWS]}, timeout=600)
        assert ok is True, ok
        print(f"{ROWS} rows saved and monitored in {time.monotonic() - started:.1f} s", flush=True)

    with connected_window(binary, setup) as driver:
        driver.script("[...document.querySelectorAll('.nav-item')].find((n) => n.textContent.includes('Monitors')).click()")
        wait_until("the rows", lambda: driver.script(
            "return document.querySelector('.view-monitors .path')?.textContent.startsWith('%d live')" % ROWS), timeout=60)
        if hidden:
            driver.script("[...document.querySelectorAll('.nav-item')].find((n) => n.textContent.includes('Servers')).click()")
            wait_until("the Monitors view hidden", lambda: driver.script(
                "return document.querySelector('.view-keep.on .view-monitors') === null"), timeout=60)
        driver.script(PROBE)
        time.sleep(2)
        driver.script(READ)
        last_events, last_t, last_made = driver.script(READ)[0], time.monotonic(), produced(driver)
        first_events, first_t, first_made, first_cpu = last_events, last_t, last_made, web_process_cpu(driver.home)
        longest_all = 0
        for second in range(1, seconds + 1):
            time.sleep(1)
            events, longest, flashes = driver.script(READ)
            made, now = produced(driver), time.monotonic()
            longest_all = max(longest_all, longest)
            made_text = "" if made is None else f"{(made - last_made) / (now - last_t):7,.0f} values/s made, "
            print(f"second {second:2d}: {made_text}{(events - last_events) / (now - last_t):7,.0f} values/s at the page, "
                  f"longest task {longest:5.0f} ms, flash elements seen on the first row so far {flashes}", flush=True)
            last_events, last_t, last_made = events, now, made
        cpu = {k: v - first_cpu.get(k, 0) for k, v in web_process_cpu(driver.home).items()}
        # Without the count of the core (older builds), every value made reached the page.
        values = last_events - first_events if last_made is None else last_made - first_made
        main_ms = cpu.get("WebKitWebProces", 0)
        drawing = sum(v for k, v in cpu.items() if k.startswith("llvmpipe") or k.startswith("Skia"))
        span = last_t - first_t
        print(f"web process CPU over {span:.1f} s: page thread {main_ms / span:.0f} ms/s "
              f"({1000 * main_ms / max(1, values):.1f} ms per 1000 values made, {values / span:,.0f} values/s made, "
              f"{(last_events - first_events) / span:,.0f} reached the page), drawing threads "
              f"{drawing / span:.0f} ms/s, all threads {sum(cpu.values()) / span:.0f} ms/s, longest task {longest_all:.0f} ms")
        drawn = driver.script("return document.querySelectorAll('.monitor-table tbody tr:not(.table-spacer)').length")
        print(f"{mode} ({poll_ms} ms), Monitors view {'hidden' if hidden else 'shown'}: {ROWS} live rows ({drawn} drawn), load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")


if __name__ == "__main__":
    main()
