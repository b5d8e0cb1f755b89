#!/usr/bin/env python3
"""Prints the walk figures against the node-opcua peer (started here, on 127.0.0.1): the full
recursive walk of the tree below a folder of about 2,000 nodes, one browse_node per node, through
vellora-driver and through a node-opcua client on the same peer, taking turns round by round so
both see the same load; once with one browse in flight and once with 8. Prints both medians, the
ratio and the driver's CPU time (user + system) per browse.

Not a test: it only prints.

    python3 bench/driver/walk_bench.py build/vellora-driver [rounds]
"""
import json
import os
import statistics
import subprocess
import sys
import time

from driver_io import HERE, Driver, peer

ROOT_NODE = "ns=1;s=Addr"


def driver_walk(d, conn, in_flight):
    """One walk through the driver with up to `in_flight` browse_node requests outstanding."""
    seen = {ROOT_NODE}
    queue = [ROOT_NODE]
    waiting = 0
    browses = 0
    while queue or waiting:
        while queue and waiting < in_flight:
            d.send("browse_node", {"connId": conn, "nodeId": queue.pop(0)})
            waiting += 1
            browses += 1
        answer = d.answer()
        waiting -= 1
        if "err" in answer:
            raise RuntimeError(answer["err"])
        for item in answer["ok"]:
            if item["node_id"] not in seen:
                seen.add(item["node_id"])
                queue.append(item["node_id"])
    return len(seen), browses


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    with peer() as url:
        d = Driver(binary)
        conn = d.connect(url)
        for in_flight in (1, 8):
            node = subprocess.Popen(["node", os.path.join(HERE, "node_walk.js"), url, ROOT_NODE, str(in_flight)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
            while node.stdout.readline().strip() != "ready":
                pass
            driver_walk(d, conn, in_flight)  # warm-up
            ours, theirs, cpu, browses = [], [], 0.0, 0
            for _ in range(rounds):
                cpu0 = d.cpu_seconds()
                t0 = time.perf_counter()
                nodes, n = driver_walk(d, conn, in_flight)
                ours.append((time.perf_counter() - t0) * 1000)
                cpu += d.cpu_seconds() - cpu0
                browses += n
                node.stdin.write("go\n")
                node.stdin.flush()
                line = node.stdout.readline()
                while not line.startswith('{"nodes"'):
                    line = node.stdout.readline()
                theirs.append(json.loads(line))
            node.stdin.close()
            node.wait(timeout=30)
            a = statistics.median(ours)
            b = statistics.median(t["ms"] for t in theirs)
            print(f"walk of {nodes} nodes, {in_flight} in flight, {rounds} rounds: "
                  f"vellora-driver median {a:.1f} ms, node-opcua median {b:.1f} ms "
                  f"({theirs[0]['nodes']} nodes), ratio {a / b:.2f}; "
                  f"driver CPU {cpu * 1e6 / browses:.0f} us per browse")
        d.close()


if __name__ == "__main__":
    main()
