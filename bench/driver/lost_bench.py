#!/usr/bin/env python3
"""Prints how long vellora-driver takes to read a connection as lost once its server has stopped:
the node-opcua peer is ended (SIGTERM, as a user's server goes away) while the connection is idle,
while it monitors a node by subscription and while it polls it; the time from the signal until
`list_connections` (asked every 20 ms) says not connected, and the status it then shows. The peer
is started again on the same port and the connection reconnected before the next round.

Not a test: it only prints.

    python3 bench/driver/lost_bench.py build/vellora-driver [rounds]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from driver_io import NONE, PEER, Driver

COUNTER = "ns=1;s=Dynamic.Counter"


class Peer:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vellora-bench-peer-")
        self.port = None

    def start(self):
        args = [sys.executable, PEER, "start", self.dir] + (["--port", str(self.port)] if self.port else [])
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        self.port = int(open(os.path.join(self.dir, "peer.port")).read())

    def stop(self):
        subprocess.run([sys.executable, PEER, "stop", self.dir], check=True)

    def url(self):
        return f"opc.tcp://127.0.0.1:{self.port}"


def wait_lost(d, conn_id, limit=120):
    started = time.monotonic()
    while time.monotonic() - started < limit:
        for c in d.call("list_connections", {}):
            if c["id"] == conn_id and not c["connected"]:
                return c["status"]
        time.sleep(0.02)
    raise RuntimeError("the connection never read as lost")


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    peer = Peer()
    peer.start()
    d = Driver(binary)
    try:
        url = peer.url()
        conn = d.call("connect", {"name": "bench", "url": url, "endpointUrl": url, "securityPolicy": NONE,
                                  "username": "", "password": ""})["id"]
        saved = d.call("save_node", {"connId": conn, "monitorId": "", "nodeId": COUNTER, "browseName": "Counter",
                                     "displayName": "Counter", "dataType": "UInt32"})
        settings = d.call("get_connection_settings", {})
        for case in ("idle", "subscription", "polling"):
            settings["monitor_mode"] = "polling" if case == "polling" else "subscription"
            d.call("set_connection_settings", {"settings": settings})
            d.call("start_monitoring" if case != "idle" else "stop_monitoring", {"id": saved["id"]})
            times, statuses = [], set()
            for _ in range(rounds):
                time.sleep(1)  # values flowing (or the connection idle) for a while
                started = time.monotonic()
                peer.stop()
                stopped = time.monotonic() - started
                statuses.add(wait_lost(d, conn))
                times.append(time.monotonic() - started)
                peer.start()
                d.call("reconnect", {"connId": conn})
            print(f"{case}: lost after median {statistics.median(times):.2f} s, longest {max(times):.2f} s "
                  f"over {rounds} (the peer took {stopped:.2f} s to stop); status {sorted(statuses)}", flush=True)
    finally:
        d.close()
        peer.stop()
        shutil.rmtree(peer.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
