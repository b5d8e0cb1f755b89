#!/usr/bin/env python3
"""Prints what a command's round trip costs through the window's bridge, beside the same command
through vellora-driver and beside a plain pipe echo of the same bytes, all in one run:

- window: the real window (WebKitWebDriver under Xvfb) runs a page script that awaits one
  `__VELLORA__.invoke` after another (the page's clock ticks in milliseconds, so its median and
  99th percentile are of the means of batches of 50 calls): `shell:window.is_maximized` (the shell answers it on the main
  thread: WebKit's own message and reply), `get_app_info` (the dispatcher answers on the main
  thread), `list_groups` (a task on the runtime, as every other command);
- driver: the same commands one after another through the driver's stdin and stdout;
- pipe: `cat` echoing each request line back.

The window's calls also run 50 at a time (`shell:window.is_maximized`, `list_groups`): the figures
are per call. Median, 99th percentile and mean per round trip, and for the window the CPU time per
call of the program and of its web process, each with the machine's load average beside it. Not a
test: it only prints.

    python3 bench/shell/bridge_bench.py <build dir> [round trips]
    VELLORA_TESTAPP=<another vellora-testapp> python3 bench/shell/bridge_bench.py <build dir>
"""
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "shell"))

ROUND_TRIPS = """
const [cmd, args, n, done] = arguments;
const V = window.__VELLORA__;
(async () => {
  for (let i = 0; i < 50; ++i) await V.invoke(cmd, args);
  // The page's clock ticks in whole milliseconds: each sample is the mean of a batch of calls.
  const times = [];
  const start = performance.now();
  for (let b = 0; b < n / 50; ++b) {
    const t = performance.now();
    for (let i = 0; i < 50; ++i) await V.invoke(cmd, args);
    times.push((performance.now() - t) / 50);
  }
  done({times, total: performance.now() - start});
})().catch((e) => done(String(e)));
"""

# The same with 50 calls in flight at once: how answers that are ready together come back.
IN_FLIGHT = """
const [cmd, args, n, done] = arguments;
const V = window.__VELLORA__;
const batch = () => Promise.all(Array.from({length: 50}, () => V.invoke(cmd, args)));
(async () => {
  await batch();
  const times = [];
  const start = performance.now();
  for (let b = 0; b < n / 50; ++b) {
    const t = performance.now();
    await batch();
    times.push((performance.now() - t) / 50);
  }
  done({times, total: performance.now() - start});
})().catch((e) => done(String(e)));
"""


def figures(label, times_ms, total_ms=None):
    times = sorted(times_ms)
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    mean = (total_ms if total_ms is not None else sum(times)) / len(times)
    print(f"{label:44s} median {statistics.median(times) * 1000:8.1f} us, p99 {p99 * 1000:8.1f} us, "
          f"mean {mean * 1000:8.1f} us, load {os.getloadavg()[0]:.1f}", flush=True)


def cpu_ms(home):
    """CPU milliseconds used so far by the program started with this HOME and by its web process
    (told apart from other programs' by their environment): steadier than round trips on a busy
    machine."""
    out = {"program": 0, "web": 0}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        pid = stat.split("/")[2]
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            kind = "web" if comm.startswith("WebKitWebProces") else "program" if comm.startswith("vellora") else None
            if not kind:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() not in f.read().split(b"\0"):
                    continue
            with open(stat) as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        out[kind] += (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")
    return out


def line_round_trips(argv, lines, env=None):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, bufsize=0)
    out = proc.stdout
    times = []
    try:
        for line in lines:
            start = time.perf_counter()
            proc.stdin.write(line)
            answer = b""
            while not answer.endswith(b"\n"):
                answer += out.read1(65536) if hasattr(out, "read1") else os.read(out.fileno(), 65536)
            times.append((time.perf_counter() - start) * 1000)
    finally:
        proc.stdin.close()
        proc.wait(30)
    return times[50:]


def part_driver_and_pipe(build, n):
    home = tempfile.mkdtemp(prefix="vellora-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    try:
        for cmd in ("get_app_info", "list_groups"):
            lines = [(json.dumps({"id": i, "cmd": cmd, "args": {}}) + "\n").encode() for i in range(n + 50)]
            figures(f"pipe echo ({cmd} request line)", line_round_trips(["cat"], lines))
            figures(f"driver {cmd}", line_round_trips([os.path.join(build, "vellora-driver")], lines, env))
    finally:
        shutil.rmtree(home, ignore_errors=True)


def part_window(build, n):
    from harness import Display, UserDirs, WebDriver, wait_until  # noqa: E402
    # VELLORA_TESTAPP measures another build of the window (an earlier one, for a comparison).
    binary = os.environ.get("VELLORA_TESTAPP") or os.path.join(build, "vellora-testapp")
    if not os.path.exists(binary):
        binary = os.path.join(build, "src", "vellora-testapp")
    display = Display()
    dirs = UserDirs()
    driver = None
    try:
        driver = WebDriver(binary, dirs.env(display), args=["--automation"])
        # The page's own start is not a call's cost: measure once it has settled.
        wait_until("the page", lambda: driver.script("return !!document.querySelector('.sidebar')"))
        time.sleep(2)
        for script, how, commands in (
                (ROUND_TRIPS, "batches of 50", ("shell:window.is_maximized", "get_app_info", "list_groups")),
                (IN_FLIGHT, "50 in flight, per call", ("shell:window.is_maximized", "list_groups"))):
            for cmd in commands:
                before = cpu_ms(dirs.root)
                r = driver._call("POST", f"/session/{driver.session}/execute/async",
                                 {"script": script, "args": [cmd, {}, n]}, timeout=300)
                after = cpu_ms(dirs.root)
                if not isinstance(r, dict):
                    raise SystemExit(f"{cmd}: {r}")
                figures(f"window {cmd} ({how})", r["times"], r["total"] / 50)
                calls = n + 50
                print(f"{'':44s} CPU per call: program {(after['program'] - before['program']) * 1000 / calls:6.1f} us, "
                      f"web process {(after['web'] - before['web']) * 1000 / calls:6.1f} us", flush=True)
    finally:
        if driver:
            driver.close()
        dirs.close()
        display.close()


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    part_driver_and_pipe(build, n)
    part_window(build, n)


if __name__ == "__main__":
    main()
