#!/usr/bin/env python3
"""Prints the round trip of a command that never touches a server (`list_groups`) through
vellora-driver, one request at a time, against the floor of the same request bytes echoed back by
a plain pipe (`cat`) in the same run, taking turns in blocks: median and 99th percentile of each,
the ratio of the medians and the driver's CPU time (user + system) per call, with the load average
of the machine over the blocks beside them.

Given several drivers (an older build beside the current one), all of them take turns with the
echo in the same blocks, so that a shared machine's load falls on each alike.

Not a test: it only prints.

    python3 bench/driver/round_trip_bench.py build/vellora-driver [other/vellora-driver ...] [requests]
"""
import json
import os
import statistics
import subprocess
import sys
import time

from driver_io import Driver, cpu_seconds


def round_trips(proc, line, count, reply_prefix):
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        proc.stdin.write(line)
        proc.stdin.flush()
        while not proc.stdout.readline().startswith(reply_prefix):
            pass
        times.append((time.perf_counter() - t0) * 1e6)
    return times


def p99(times):
    return sorted(times)[int(len(times) * 0.99)]


def main():
    args = sys.argv[1:]
    count = int(args.pop()) if args and args[-1].isdigit() else 5000
    binaries = args
    drivers = [Driver(b) for b in binaries]
    echo = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=1 << 20)
    # The same id every time: the echo's bytes are the driver's request bytes exactly.
    line = json.dumps({"id": 1, "cmd": "list_groups", "args": {}}).encode() + b"\n"
    ours = [[] for _ in drivers]
    cpu = [0.0 for _ in drivers]
    floor, loads = [], []
    for d in drivers:
        round_trips(d.proc, line, 500, b'{"id":1,')  # warm-up
    round_trips(echo, line, 500, b'{"id": 1,')
    block = 250
    for _ in range(max(1, count // block)):
        loads.append(os.getloadavg()[0])
        for i, d in enumerate(drivers):
            before = cpu_seconds(d.proc.pid)
            ours[i] += round_trips(d.proc, line, block, b'{"id":1,')
            cpu[i] += cpu_seconds(d.proc.pid) - before
        floor += round_trips(echo, line, block, b'{"id": 1,')
    echo.stdin.close()
    echo.wait()
    for d in drivers:
        d.close()
    load = f"load {statistics.mean(loads):.1f} ({min(loads):.1f}-{max(loads):.1f})"
    b = statistics.median(floor)
    print(f"pipe echo of the same bytes: median {b:.1f} us, p99 {p99(floor):.1f} us over "
          f"{len(floor)}, {load}")
    for binary, times, seconds in zip(binaries, ours, cpu):
        a = statistics.median(times)
        print(f"list_groups through {binary}: median {a:.1f} us, p99 {p99(times):.1f} us over "
              f"{len(times)}, ratio to the echo (medians) {a / b:.2f}, "
              f"CPU {seconds * 1e6 / len(times):.1f} us per call, {load}")


if __name__ == "__main__":
    main()
