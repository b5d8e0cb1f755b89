#!/usr/bin/env python3
"""Starts and stops the test peer for a ctest fixture.

  peer.py start <state-dir> [option...]
                              starts server.js (with its further options) in the background, waits
                              until it prints its port and writes <state-dir>/peer.port and
                              <state-dir>/peer.pid
  peer.py stop <state-dir>    ends the server started by `start`
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import fixture_process  # noqa: E402


def start(state_dir, options=()):
    os.makedirs(state_dir, exist_ok=True)
    stop(state_dir)  # a peer left over from an interrupted run
    if not os.path.isdir(os.path.join(HERE, "node_modules", "node-opcua")):
        sys.exit("tests/peer/node_modules is missing: run scripts/deps.sh")
    log_path = os.path.join(state_dir, "peer.log")
    log = open(log_path, "w")
    # The revert keeps RSA PKCS#1 v1.5 decryption available for the Basic128Rsa15 and Basic256 policies.
    proc = subprocess.Popen(
        ["node", "--security-revert=CVE-2023-46809", os.path.join(HERE, "server.js"), "--pki",
         os.path.join(state_dir, "pki"), *options],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    # Generous: node-opcua builds its address space first, which takes minutes on a loaded machine.
    deadline = time.monotonic() + 480
    while time.monotonic() < deadline:
        with open(log_path) as f:
            for line in f:
                if line.startswith("PORT "):
                    port = int(line.split()[1])
                    with open(os.path.join(state_dir, "peer.pid"), "w") as p:
                        p.write(str(proc.pid))
                    with open(os.path.join(state_dir, "peer.port"), "w") as p:
                        p.write(str(port))
                    print(f"peer listening on 127.0.0.1:{port} (pid {proc.pid})")
                    return
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    proc.kill()
    with open(log_path) as f:
        sys.stderr.write(f.read())
    sys.exit("the peer did not start")


def stop(state_dir):
    fixture_process.stop(os.path.join(state_dir, "peer.pid"), b"server.js")


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("start", "stop") or (
            sys.argv[1] == "stop" and len(sys.argv) != 3):
        sys.exit(__doc__)
    if sys.argv[1] == "start":
        start(sys.argv[2], sys.argv[3:])
    else:
        stop(sys.argv[2])
