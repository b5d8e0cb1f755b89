#!/usr/bin/env python3
"""Prints the throughput and memory of live values. Not a test: it only prints.

  driver   data-change events per second reaching vellora-driver's output while polling 2000 peer
           variables every 100 ms, and the driver's resident memory after 10 s and 60 s;
  items    5000 monitored items on one connection: start_monitoring time per thousand, the
           reconnect that restores all of them (batched CreateMonitoredItems), and the resident
           memory over a minute while their values arrive;
  window   the same polling as "driver" through the real window (WebKitWebDriver under Xvfb): events
           per second at a page listener, the page's longest task (the largest delay of a 10 ms
           timer), and the core's resident memory after 10 s and 60 s;
  commands milliseconds per save_node and per start_monitoring for 1000 nodes of a new connection,
           in each monitor mode, with 100 commands in flight (as the page sends them) and one at a
           time, and how many of them were refused (there should be none);
  scale    N connections x M monitored items spread over P peers, in subscription mode (a value per
           item and second) or in polling mode (every 100 ms): values per second at the driver's
           output, its resident memory, its CPU time per value, and the round trip of a
           list_connections issued every half second during the flow (median and longest);
  saved    milliseconds per save_node of 1000 new nodes while many nodes are saved already (1,000
           and 100,000, or the counts given with --saved N,M,...), 100 in flight and one at a time.

    python3 bench/monitor/monitor_bench.py <build dir> [driver] [items] [window] [commands] [scale]
                                           [saved] [--seconds N] [--scale N,M,P,subscription|polling]
                                           [--saved N,M,...]

Starts its own peer (tests/peer/server.js on 127.0.0.1) for each part and ends it at exit.
"""
import json
import os
import select
import sqlite3
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "shell"))

NONE = "http://opcfoundation.org/UA/SecurityPolicy#None"


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Peer:
    def __init__(self, churn):
        self.pki = tempfile.mkdtemp(prefix="vellora-bench-pki-")
        self.proc = subprocess.Popen(
            ["node", "--security-revert=CVE-2023-46809", os.path.join(ROOT, "tests", "peer", "server.js"),
             "--pki", self.pki, "--churn", str(churn)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        deadline = time.monotonic() + 120
        self.port = None
        while time.monotonic() < deadline and self.port is None:
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith("PORT "):
                self.port = int(line.split()[1])
        if self.port is None:
            raise SystemExit("the peer did not start")
        self.url = f"opc.tcp://127.0.0.1:{self.port}"

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.pki, ignore_errors=True)


class Driver:
    """vellora-driver with a private HOME; answers are waited for, events are counted."""

    def __init__(self, binary, home):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next_id = 1
        self.answers = {}
        self.events = 0
        self.buffer = b""
        self.answered_at = {}

    def send(self, cmd, args=None):
        i = self.next_id
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"id": i, "cmd": cmd, "args": args or {}}) + "\n").encode())
        return i

    def flush(self):
        self.proc.stdin.flush()

    def pump(self, until, first_chunk=False):
        """Reads output until the monotonic time `until`, or only the first chunk that arrives."""
        fd = self.proc.stdout.fileno()
        while True:
            left = until - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                return
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return
            self.buffer += chunk
            lines = self.buffer.split(b"\n")
            self.buffer = lines.pop()
            for line in lines:
                if line.startswith(b'{"event"'):
                    self.events += 1
                else:
                    a = json.loads(line)
                    self.answers[a["id"]] = a
                    self.answered_at[a["id"]] = time.monotonic()
            if first_chunk:
                return

    def wait(self, ids, timeout=120):
        self.flush()
        deadline = time.monotonic() + timeout
        ids = list(ids)
        while any(i not in self.answers for i in ids):
            if time.monotonic() > deadline:
                raise SystemExit("no answer in time")
            self.pump(deadline, first_chunk=True)
        return [self.answers.pop(i) for i in ids]

    def ok(self, cmd, args=None):
        a = self.wait([self.send(cmd, args)])[0]
        if "ok" not in a:
            raise SystemExit(f"{cmd}: {a}")
        return a["ok"]

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def settings(mode, interval):
    return {"connect_timeout_secs": 20, "request_timeout_secs": 60, "session_timeout_secs": 60,
            "connect_retries": 3, "monitor_mode": mode, "poll_interval_ms": interval}


def connect_args(url):
    return {"name": "bench", "url": url, "endpointUrl": url, "securityPolicy": NONE,
            "username": "", "password": ""}


def node(i):
    return f"ns=1;s=Churn.{i:04d}"


def in_flight(d, requests, window=100):
    """Sends (cmd, args) pairs with at most `window` unanswered at a time (the pipes stay below
    their size) and answers the answers in order."""
    answers, ids = [], []
    for cmd, args in requests:
        ids.append(d.send(cmd, args))
        if len(ids) == window:
            answers += d.wait(ids)
            ids = []
    return answers + d.wait(ids)


def save_and_start(d, conn, count):
    """Saves `count` churn nodes and starts monitoring them; answers the milliseconds each
    thousand took to start."""
    saved = in_flight(d, [("save_node", {"connId": conn, "monitorId": "", "nodeId": node(i), "browseName": "c",
                                         "displayName": "c", "dataType": "Double"}) for i in range(count)])
    bad = [a for a in saved if "ok" not in a]
    if bad:
        raise SystemExit(f"save_node: {bad[0]}")
    ids = [a["ok"]["id"] for a in saved]
    per_thousand = []
    for first in range(0, count, 1000):
        start = time.monotonic()
        answers = in_flight(d, [("start_monitoring", {"id": i}) for i in ids[first:first + 1000]])
        bad = [a for a in answers if "ok" not in a]
        if bad:
            raise SystemExit(f"start_monitoring: {bad[0]}")
        per_thousand.append((time.monotonic() - start) * 1000 / len(answers) * 1000)
    return per_thousand


def count_for(d, seconds):
    before = d.events
    start = time.monotonic()
    d.pump(start + seconds)
    return (d.events - before) / (time.monotonic() - start)


def part_driver(build, seconds):
    peer = Peer(2000)
    home = tempfile.mkdtemp(prefix="vellora-bench-")
    d = Driver(os.path.join(build, "vellora-driver"), home)
    try:
        d.ok("set_connection_settings", {"settings": settings("polling", 100)})
        conn = d.ok("connect", connect_args(peer.url))["id"]
        save_and_start(d, conn, 2000)
        d.pump(time.monotonic() + 1)
        rate10 = count_for(d, 10)
        rss10 = rss_mib(d.proc.pid)
        cycle = 2000 / rate10 * 1000
        print(f"driver, polling 2000 variables every 100 ms: {rate10:,.0f} events/s over 10 s "
              f"(ideal 20,000), RSS {rss10:.1f} MiB after 10 s; a cycle takes {cycle:.0f} ms: 100 ms "
              f"of sleep after {cycle - 100:.0f} ms of Read and delivery", flush=True)
        rate_rest = count_for(d, max(seconds - 10, 1))
        rss60 = rss_mib(d.proc.pid)
        print(f"driver: {rate_rest:,.0f} events/s over the next {seconds - 10} s, RSS {rss60:.1f} MiB "
              f"after {seconds} s ({(rss60 / rss10 - 1) * 100:+.1f} %)", flush=True)
    finally:
        d.close()
        peer.close()
        shutil.rmtree(home, ignore_errors=True)


def part_items(build, seconds):
    count, by_command = 5000, 1000
    peer = Peer(count)
    home = tempfile.mkdtemp(prefix="vellora-bench-")
    binary = os.path.join(build, "vellora-driver")
    try:
        d = Driver(binary, home)
        conn = d.ok("connect", connect_args(peer.url))["id"]
        per_thousand = save_and_start(d, conn, by_command)
        print(f"items: start_monitoring of {by_command} nodes one command each: {per_thousand[0]:.0f} ms per "
              f"thousand (each command also writes its flag to the database)", flush=True)
        d.close()
        # The other nodes go straight into the database, monitored, as a long-lived program would
        # have them; the reconnect then restores all of them at once.
        db = sqlite3.connect(os.path.join(home, "data", "com.tammerloft.vellora", "vellora.db"))
        group = db.execute("SELECT monitor_id FROM saved_nodes LIMIT 1").fetchone()[0]
        with db:
            db.executemany(
                "INSERT INTO saved_nodes (id, connection_id, monitor_id, node_id, browse_name, display_name, "
                "data_type, monitored, created_at) VALUES (?, ?, ?, ?, 'c', 'c', 'Double', 1, datetime('now'))",
                [(str(uuid.uuid4()), conn, group, node(i)) for i in range(by_command, count)])
        db.close()

        d = Driver(binary, home)
        start = time.monotonic()
        d.ok("reconnect", {"connId": conn})
        took = time.monotonic() - start
        print(f"items: reconnect restoring {count} monitored items (batched CreateMonitoredItems): "
              f"{took * 1000:.0f} ms in all, session included ({took * 1000 / count * 1000:.0f} ms per "
              f"thousand)", flush=True)
        d.pump(time.monotonic() + 2)
        samples = []
        for t in (10, 30, seconds):
            rate = count_for(d, t - (samples[-1][0] if samples else 0))
            samples.append((t, rss_mib(d.proc.pid), rate))
        print("items: RSS " + ", ".join(f"{r:.1f} MiB at {t} s" for t, r, _ in samples)
              + f" ({(samples[-1][1] / samples[0][1] - 1) * 100:+.1f} % from 10 s); "
              + ", ".join(f"{e:,.0f} events/s" for _, _, e in samples), flush=True)
        d.close()
    finally:
        peer.close()
        shutil.rmtree(home, ignore_errors=True)


def timed(d, requests, window):
    """Sends the requests with at most `window` in flight; answers the milliseconds per request and
    the answers."""
    start = time.monotonic()
    answers = in_flight(d, requests, window)
    return (time.monotonic() - start) * 1000 / len(requests), answers


def part_commands(build, seconds):
    count = 1000
    peer = Peer(count)
    try:
        for mode in ("subscription", "polling"):
            for window in (100, 1):
                home = tempfile.mkdtemp(prefix="vellora-bench-")
                d = Driver(os.path.join(build, "vellora-driver"), home)
                try:
                    # A long interval: the poll task's reads stay out of the figures.
                    d.ok("set_connection_settings", {"settings": settings(mode, 60000)})
                    conn = d.ok("connect", connect_args(peer.url))["id"]
                    save_ms, saved = timed(d, [("save_node", {
                        "connId": conn, "monitorId": "", "nodeId": node(i), "browseName": "c",
                        "displayName": "c", "dataType": "Double"}) for i in range(count)], window)
                    ids = [a["ok"]["id"] for a in saved if "ok" in a]
                    start_ms, started = timed(d, [("start_monitoring", {"id": i}) for i in ids], window)
                    refused = [a["err"] for a in saved + started if "ok" not in a]
                    print(f"commands, {mode}, {window} in flight: save_node {save_ms:.2f} ms each, "
                          f"start_monitoring {start_ms:.2f} ms each ({count} nodes); "
                          f"{len(refused)} refused" + (f" (first: {refused[0]})" if refused else ""),
                          flush=True)
                finally:
                    d.close()
                    shutil.rmtree(home, ignore_errors=True)
    finally:
        peer.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def part_scale(build, seconds, shape):
    connections, items, peer_count, mode = shape
    peers = [Peer(items) for _ in range(peer_count)]
    home = tempfile.mkdtemp(prefix="vellora-bench-")
    d = Driver(os.path.join(build, "vellora-driver"), home)
    try:
        d.ok("set_connection_settings", {"settings": settings(mode, 100)})
        for c in range(connections):
            conn = d.ok("connect", connect_args(peers[c % peer_count].url))["id"]
            save_and_start(d, conn, items)
        d.pump(time.monotonic() + 3)
        events, cpu, start = d.events, cpu_seconds(d.proc.pid), time.monotonic()
        latencies, asked = [], {}
        while time.monotonic() - start < seconds:
            i = d.send("list_connections")
            d.flush()
            asked[i] = time.monotonic()
            d.pump(time.monotonic() + 0.5)
            for j in [j for j in asked if j in d.answered_at]:
                latencies.append((d.answered_at.pop(j) - asked.pop(j)) * 1000)
                d.answers.pop(j, None)
        d.pump(time.monotonic() + 2)
        latencies += [(d.answered_at.pop(j) - asked.pop(j)) * 1000 for j in list(asked) if j in d.answered_at]
        took = time.monotonic() - start
        values = d.events - events
        used = cpu_seconds(d.proc.pid) - cpu
        latencies.sort()
        print(f"scale, {mode}, {connections} connections x {items} monitored items on {peer_count} peers: "
              f"{values / took:,.0f} values/s, RSS {rss_mib(d.proc.pid):.1f} MiB, "
              f"{used / max(values, 1) * 1e6:.2f} us CPU per value ({used / took * 100:.0f} % of a core); "
              f"list_connections during the flow: median {statistics.median(latencies):.1f} ms, longest "
              f"{latencies[-1]:.1f} ms over {len(latencies)} ({len(asked)} unanswered)", flush=True)
    finally:
        d.close()
        for p in peers:
            p.close()
        shutil.rmtree(home, ignore_errors=True)


def part_saved(build, counts):
    added = 1000
    peer = Peer(1)
    for count in counts:
        home = tempfile.mkdtemp(prefix="vellora-bench-")
        binary = os.path.join(build, "vellora-driver")
        try:
            # The connection and its group come from the driver; the saved nodes go straight into the
            # database, as a long-lived program would have them. save_node asks no server, so the
            # program started anew saves while its connection stays closed.
            d = Driver(binary, home)
            conn = d.ok("connect", connect_args(peer.url))["id"]
            group = d.ok("save_node", {"connId": conn, "monitorId": "", "nodeId": "i=85", "browseName": "c",
                                       "displayName": "c", "dataType": "Double"})["monitor_id"]
            d.close()
            db = sqlite3.connect(os.path.join(home, "data", "com.tammerloft.vellora", "vellora.db"))
            with db:
                db.executemany(
                    "INSERT INTO saved_nodes (id, connection_id, monitor_id, node_id, browse_name, display_name, "
                    "data_type, monitored, created_at) VALUES (?, ?, ?, ?, 'c', 'c', 'Double', 0, datetime('now'))",
                    [(str(uuid.uuid4()), conn, group, f"ns=2;s=Saved.{i}") for i in range(count - 1)])
            db.close()
            d = Driver(binary, home)
            d.ok("list_monitors")  # the start, which loads every saved node, stays out of the figures
            figures = []
            for window in (100, 1):
                first = count + len(figures) * added
                ms, answers = timed(d, [("save_node", {
                    "connId": conn, "monitorId": group, "nodeId": f"ns=2;s=New.{first + i}", "browseName": "c",
                    "displayName": "c", "dataType": "Double"}) for i in range(added)], window)
                refused = [a for a in answers if "ok" not in a]
                if refused:
                    raise SystemExit(f"save_node: {refused[0]}")
                figures.append(f"{ms:.3f} ms each with {window} in flight")
            print(f"saved, {count:,} saved before: save_node of {added} new nodes: " + ", ".join(figures),
                  flush=True)
            d.close()
        finally:
            shutil.rmtree(home, ignore_errors=True)
    peer.close()


WINDOW_SETUP = """
const V = window.__VELLORA__;
const done = (v) => { window.__benchSetup = v; };
window.__bench = { events: 0, longest: 0, last: performance.now() };
const b = window.__bench;
setInterval(() => {
  const now = performance.now();
  b.longest = Math.max(b.longest, now - b.last - 10);
  b.last = now;
}, 10);
V.listen("data-change", () => { b.events++; }).then(async () => {
  await V.invoke("set_connection_settings", { settings: %s });
  const conn = (await V.invoke("connect", %s)).id;
  const saved = await Promise.all(Array.from({ length: 2000 }, (_, i) =>
    V.invoke("save_node", { connId: conn, monitorId: "", nodeId: "ns=1;s=Churn." + String(i).padStart(4, "0"),
                           browseName: "c", displayName: "c", dataType: "Double" })));
  await Promise.all(saved.map((n) => V.invoke("start_monitoring", { id: n.id })));
  done("ok");
}, (e) => done("listen failed: " + e)).catch((e) => done(String(e)));
return "started";
"""

WINDOW_READ = """
const b = window.__bench;
const out = [b.events, b.longest];
b.longest = 0;
return out;"""


def core_pid(binary):
    real = os.path.realpath(binary)
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == real:
                    return int(pid)
            except OSError:
                pass
    return None


def part_window(build, seconds):
    from harness import Display, UserDirs, WebDriver  # noqa: E402
    binary = os.path.join(build, "src", "vellora-testapp")
    if not os.path.exists(binary):
        binary = os.path.join(build, "vellora-testapp")
    peer = Peer(2000)
    display = Display()
    dirs = UserDirs()
    driver = None
    try:
        driver = WebDriver(binary, dirs.env(display), args=["--automation"])
        script = WINDOW_SETUP % (json.dumps(settings("polling", 100)), json.dumps(connect_args(peer.url)))
        driver.script(script)
        deadline = time.monotonic() + 600
        answer = None
        while answer is None and time.monotonic() < deadline:
            time.sleep(1)
            answer = driver.script("return window.__benchSetup || null;")
        if answer != "ok":
            raise SystemExit(f"window set-up: {answer}")
        pid = core_pid(binary)
        time.sleep(1)
        driver.script(WINDOW_READ)
        results = []
        last_events, last_t = driver.script(WINDOW_READ)[0], time.monotonic()
        for t in (10, seconds):
            time.sleep(t - (results[-1][0] if results else 0))
            events, longest = driver.script(WINDOW_READ)
            now = time.monotonic()
            results.append((t, (events - last_events) / (now - last_t), longest,
                            rss_mib(pid) if pid else float("nan")))
            last_events, last_t = events, now
        for t, rate, longest, rss in results:
            print(f"window, polling 2000 variables every 100 ms, up to {t} s: {rate:,.0f} events/s at the "
                  f"page listener, longest task {longest:.0f} ms, core RSS {rss:.1f} MiB", flush=True)
    finally:
        if driver:
            driver.close()
        dirs.close()
        display.close()
        peer.close()


def main():
    args = sys.argv[1:]
    if not args:
        raise SystemExit(__doc__)
    build = args[0]
    seconds = 60
    if "--seconds" in args:
        seconds = int(args[args.index("--seconds") + 1])
    shape = (10, 1000, 5, "polling")
    if "--scale" in args:
        n, m, p, *mode = args[args.index("--scale") + 1].split(",")
        shape = (int(n), int(m), int(p), mode[0] if mode else "polling")
    saved = [1000, 100000]
    if "--saved" in args:
        saved = [int(n) for n in args[args.index("--saved") + 1].split(",")]
    known = {"driver": part_driver, "items": part_items, "window": part_window, "commands": part_commands,
             "scale": lambda b, s: part_scale(b, s, shape), "saved": lambda b, _: part_saved(b, saved)}
    parts = [a for a in args[1:] if a in known] or list(known)
    for p in parts:
        known[p](build, seconds)


if __name__ == "__main__":
    main()
