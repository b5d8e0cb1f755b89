#!/usr/bin/env python3
"""Prints how the real window's Monitors view holds up with 2000 live rows: values per second that
the core produces and that reach the page (the window hands the page only the newest value of a
node), the CPU time of the web process's threads per second and per thousand values produced, the
page's longest task while they arrive, and whether the value cells keep flashing. Real core, real
peer (tests/peer, folder Churn, values that change at every sample), WebKitWebDriver under Xvfb.
Not a test: it only prints.

    python3 bench/page/monitors_window.py build/src/vellora-testapp [seconds] [polling|subscription] [poll ms] [shown|hidden] [old-probe]

Two phases of `seconds` each. The first runs no timer in the page and gives the CPU figures (page
thread per second and per thousand values): what the page costs and nothing else. The second runs a
lean probe, a 10 ms timer that only notes how late it runs, and gives the longest task; its page
thread figures are printed too, the difference to the first phase being the probe's own cost. Once
a second both read the count of values and the first row's value element.

"old-probe" runs one phase with the probe of earlier figures instead: the 10 ms timer also queries
the first row's value cell on every tick (~40 ms/s of the page thread, counted in its CPU figures),
and values are counted by a listener of single events.

"hidden" measures the delivery alone: the rows go live in the Monitors view, then the Servers view is
shown while the values keep arriving.

At the full rate (poll 100 ms) the page thread of a busy machine is saturated and the figure per
value is bounded by that; a slower poll (e.g. 1000) shows what one hand-over and the quiet page cost.
"""
import os
import sys
import time

from peer_window import connected_window, save_nodes, wait_until, web_process_cpu
ROWS = 2000

# A page listener counts the events that reach the page, a run of them at a time (a listener of single
# events has the bridge cut every run into its values and call it for each, ~14,000 calls a second).
# The timer that finds the page's longest task only measures how late it runs: a probe that also
# queried the DOM on each of its hundred ticks a second cost the page thread ~40 ms/s, part of the
# very figure it was there to measure. Both older ways are kept ("old-probe") to compare with figures
# printed before.
PROBE = """
window.__bench = { events: 0, longest: 0, last: performance.now(), flashes: new Set(), probe: null };
if (arguments[0]) window.__VELLORA__.listenRaw("data-change", () => window.__bench.events++);
else window.__VELLORA__.listenRawAll("data-change", (run, count) => { window.__bench.events += count; });
window.__bench.start = (kind) => {
  const b = window.__bench, run = {};
  b.probe = run;
  b.last = performance.now();
  b.longest = 0;
  const tick = () => {
    if (b.probe !== run) return;
    const now = performance.now();
    b.longest = Math.max(b.longest, now - b.last - 10);
    b.last = now;
    if (kind === "old") {
      const cell = document.querySelector(".monitor-table tbody tr .cell-value");
      if (cell && cell.classList.contains("flash")) b.flashes.add(cell);
    }
    setTimeout(tick, 10);
  };
  setTimeout(tick, 10);
};
"""
# Once a second: the count, the longest delay since the last read, and the first row's value element
# (kept between values, so the set stays at one element while its cell flashes on).
READ = """const b = window.__bench;
const cell = document.querySelector(".monitor-table tbody tr .cell-value");
if (cell && cell.classList.contains("flash")) b.flashes.add(cell);
const out = [b.events, b.probe ? b.longest : null, b.flashes.size]; b.longest = 0; return out;"""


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
    old_probe = len(sys.argv) > 6 and sys.argv[6] == "old-probe"
    settings = {"connect_timeout_secs": 20, "request_timeout_secs": 60, "session_timeout_secs": 60,
                "connect_retries": 3, "monitor_mode": mode, "poll_interval_ms": poll_ms}

    def setup(driver, conn):
        answer = driver.invoke("set_connection_settings", {"settings": settings})
        assert "ok" in answer, answer
        started = time.monotonic()
        names = [f"Churn.{i:04d}" for i in range(ROWS)]
        save_nodes(driver, conn, [{"nodeId": f"ns=1;s={n}", "browseName": n, "displayName": n, "dataType": "Double"}
                                  for n in names], start=True)
        print(f"{ROWS} rows saved and monitored in {time.monotonic() - started:.1f} s", flush=True)

    with connected_window(binary, setup) as driver:
        driver.script("[...document.querySelectorAll('.nav-item')].find((n) => n.textContent.includes('Monitors')).click()")
        wait_until("the rows", lambda: driver.script(
            "return document.querySelector('.view-monitors .path')?.textContent.startsWith('%d live')" % ROWS), timeout=60)
        if hidden:
            driver.script("[...document.querySelectorAll('.nav-item')].find((n) => n.textContent.includes('Servers')).click()")
            wait_until("the Monitors view hidden", lambda: driver.script(
                "return document.querySelector('.view-keep.on .view-monitors') === null"), timeout=60)
        driver.script(PROBE, old_probe)
        time.sleep(2)
        driver.script(READ)
        phases = [("old", "old probe (a DOM query every 10 ms)")] if old_probe else \
            [(None, "no probe"), ("lean", "lean probe (a 10 ms timer alone)")]
        results = [run_phase(driver, kind, title, seconds) for kind, title in phases]
        load = os.getloadavg()[0]
        drawn = driver.script("return document.querySelectorAll('.monitor-table tbody tr:not(.table-spacer)').length")
        if old_probe:
            cpu = results[0]
            print(f"old probe over {cpu['span']:.1f} s: page thread {cpu['main'] / cpu['span']:.0f} ms/s "
                  f"({cpu['per_1000']:.1f} ms per 1000 values made, the probe's own cost included), "
                  f"{cpu['made'] / cpu['span']:,.0f} values/s made, {cpu['reached'] / cpu['span']:,.0f} reached the page, "
                  f"longest task {cpu['longest']:.0f} ms")
        else:
            cpu, lean = results
            print(f"page thread without a probe: {cpu['main'] / cpu['span']:.0f} ms/s, {cpu['per_1000']:.1f} ms per 1000 values made "
                  f"({cpu['made'] / cpu['span']:,.0f} values/s made, {cpu['reached'] / cpu['span']:,.0f} reached the page; "
                  f"drawing threads {cpu['drawing'] / cpu['span']:.0f} ms/s, all threads {cpu['all'] / cpu['span']:.0f} ms/s)")
            print(f"longest task {lean['longest']:.0f} ms (lean probe; page thread meanwhile {lean['main'] / lean['span']:.0f} ms/s, "
                  f"{lean['per_1000']:.1f} ms per 1000 values made)")
        print(f"{mode} ({poll_ms} ms), Monitors view {'hidden' if hidden else 'shown'}: {ROWS} live rows ({drawn} drawn), "
              f"load average {load:.1f} on {os.cpu_count()} processors")


def run_phase(driver, kind, title, seconds):
    """Runs the page for `seconds` with the probe `kind` (None: no timer), printing each second;
    answers the phase's sums."""
    print(f"-- {title}", flush=True)
    if kind:
        driver.script("window.__bench.start(arguments[0])", kind)
    else:
        driver.script("window.__bench.probe = null")
    time.sleep(1)
    driver.script(READ)
    last_events, last_t, last_made = driver.script(READ)[0], time.monotonic(), produced(driver)
    first_events, first_t, first_made, first_cpu = last_events, last_t, last_made, web_process_cpu(driver.home)
    longest_all = 0
    for second in range(1, seconds + 1):
        time.sleep(1)
        events, longest, flashes = driver.script(READ)
        made, now = produced(driver), time.monotonic()
        made_text = "" if made is None else f"{(made - last_made) / (now - last_t):7,.0f} values/s made, "
        longest_text = "" if longest is None else f"longest task {longest:5.0f} ms, "
        longest_all = max(longest_all, longest or 0)
        print(f"second {second:2d}: {made_text}{(events - last_events) / (now - last_t):7,.0f} values/s at the page, "
              f"{longest_text}flash elements seen on the first row so far {flashes}", flush=True)
        last_events, last_t, last_made = events, now, made
    cpu = {k: v - first_cpu.get(k, 0) for k, v in web_process_cpu(driver.home).items()}
    # Without the count of the core (older builds), every value made reached the page.
    reached = last_events - first_events
    made = reached if last_made is None else last_made - first_made
    main_ms = cpu.get("WebKitWebProces", 0)
    return {"span": last_t - first_t, "main": main_ms, "made": made, "reached": reached, "longest": longest_all,
            "per_1000": 1000 * main_ms / max(1, made), "all": sum(cpu.values()),
            "drawing": sum(v for k, v in cpu.items() if k.startswith("llvmpipe") or k.startswith("Skia"))}


if __name__ == "__main__":
    main()
