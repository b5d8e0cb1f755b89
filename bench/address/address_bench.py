#!/usr/bin/env python3
"""Prints the address commands' figures against the node-opcua peer (started here, on 127.0.0.1):

- browse_node of the 2000-child folder through vellora-driver beside a node-opcua client doing the
  same browse (Browse + BrowseNext at 256 per call) against the same peer in the same run: median
  wall time of each and the ratio;
- read_node_values of 2000 nodes and write_values of 2000 entries: wall time and the driver's CPU
  time (user + system, the whole core process) per value.

Not a test: it only prints.

    python3 bench/address/address_bench.py build/vellora-driver [runs]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
PEER = os.path.join(ROOT, "tests", "peer", "peer.py")
FOLDER = "ns=1;s=Addr.Big"
NONE = "http://opcfoundation.org/UA/SecurityPolicy#None"
TICKS = os.sysconf("SC_CLK_TCK")


class Driver:
    def __init__(self, binary, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        # Binary pipes with a large buffer: reading a long answer line as text would cost the
        # benchmark more than the driver takes to write it.
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     bufsize=1 << 20)
        self.next_id = 1

    def call(self, cmd, args):
        return json.loads(self.call_raw(cmd, args))["ok"]

    def call_raw(self, cmd, args):
        """The answer line of a successful command, unparsed."""
        i = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args}).encode() + b"\n")
        self.proc.stdin.flush()
        prefix = b'{"id":%d,' % i
        while True:
            line = self.proc.stdout.readline()
            if line.startswith(prefix):
                if line.startswith(prefix + b'"err"'):
                    raise RuntimeError(f"{cmd}: {json.loads(line)['err']}")
                return line

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def timed(fn, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000)
    return times


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    state = tempfile.mkdtemp(prefix="vellora-addr-bench-")
    home = tempfile.mkdtemp(prefix="vellora-addr-home-")
    subprocess.run([sys.executable, PEER, "start", state], check=True, stdout=subprocess.DEVNULL)
    try:
        port = int(open(os.path.join(state, "peer.port")).read())
        url = f"opc.tcp://127.0.0.1:{port}"
        d = Driver(binary, home)
        conn = d.call("connect", {"name": "bench", "url": url, "endpointUrl": url, "securityPolicy": NONE,
                                  "username": "", "password": ""})["id"]
        # Timed until the whole answer line has arrived, as node-opcua's browse is timed until its
        # last answer is decoded.
        browse = lambda: d.call_raw("browse_node", {"connId": conn, "nodeId": FOLDER})  # noqa: E731
        node = subprocess.Popen(["node", os.path.join(HERE, "node_browse.js"), url, FOLDER],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        while node.stdout.readline().strip() != "ready":
            pass

        def node_browse():
            node.stdin.write("go\n")
            node.stdin.flush()
            while True:
                line = node.stdout.readline()
                if line.startswith('{"count"'):
                    return json.loads(line)

        # Both clients warm the peer up first, then take turns, one browse each, so both see the
        # same load on the machine.
        for _ in range(runs):
            count = len(json.loads(browse())["ok"])
            node_browse()
        ours, theirs = [], {"times": []}
        for _ in range(runs):
            ours += timed(browse, 1)
            answer = node_browse()
            theirs["count"] = answer["count"]
            theirs["times"].append(answer["ms"])
        node.stdin.close()
        node.wait(timeout=30)
        a, b = statistics.median(ours), statistics.median(theirs["times"])
        print(f"browse of {count} children through vellora-driver: median {a:.2f} ms over {runs} runs")
        print(f"browse of {theirs['count']} children by node-opcua's client: median {b:.2f} ms over {runs} runs")
        print(f"ratio vellora / node-opcua: {a / b:.2f}")

        ids = [f"ns=1;s=Addr.Big.{i:04}" for i in range(2000)]
        entries = [{"node_id": n, "data_type": "UInt32", "value": i} for i, n in enumerate(ids)]
        for name, cmd, args in (("read_node_values", "read_node_values", {"connId": conn, "nodeIds": ids}),
                                ("write_values", "write_values", {"connId": conn, "entries": entries})):
            d.call(cmd, args)  # warm-up
            cpu0 = d.cpu_seconds()
            times = timed(lambda: d.call(cmd, args), runs)
            cpu = (d.cpu_seconds() - cpu0) / runs
            med = statistics.median(times)
            print(f"{name} of 2000: median {med:.2f} ms wall ({med * 1000 / 2000:.2f} us per value), "
                  f"core CPU {cpu * 1000:.2f} ms ({cpu * 1e6 / 2000:.2f} us per value)")
        d.close()
    finally:
        subprocess.run([sys.executable, PEER, "stop", state], stdout=subprocess.DEVNULL)
        shutil.rmtree(state, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
