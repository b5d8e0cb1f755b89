"""Shared by the driver benchmarks: the node-opcua peer started on 127.0.0.1 for the run, and
vellora-driver as a child process spoken to over its pipes, with its CPU time read from /proc."""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
PEER = os.path.join(ROOT, "tests", "peer", "peer.py")
NONE = "http://opcfoundation.org/UA/SecurityPolicy#None"
TICKS = os.sysconf("SC_CLK_TCK")


@contextlib.contextmanager
def peer():
    """The peer's URL while the block runs."""
    state = tempfile.mkdtemp(prefix="vellora-bench-peer-")
    subprocess.run([sys.executable, PEER, "start", state], check=True, stdout=subprocess.DEVNULL)
    try:
        port = int(open(os.path.join(state, "peer.port")).read())
        yield f"opc.tcp://127.0.0.1:{port}"
    finally:
        subprocess.run([sys.executable, PEER, "stop", state], stdout=subprocess.DEVNULL)
        shutil.rmtree(state, ignore_errors=True)


def cpu_seconds(pid):
    """User + system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Driver:
    """vellora-driver with a home of its own; requests are written whole and answers read by id."""

    def __init__(self, binary):
        self.home = tempfile.mkdtemp(prefix="vellora-bench-home-")
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     bufsize=1 << 20)
        self.next_id = 1

    def send(self, cmd, args):
        """Writes one request; answers its id."""
        i = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args}).encode() + b"\n")
        self.proc.stdin.flush()
        return i

    def answer(self):
        """The next answer line, parsed (event lines are passed over)."""
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the driver ended")
            if line.startswith(b'{"id"'):
                return json.loads(line)

    def call(self, cmd, args):
        i = self.send(cmd, args)
        a = self.answer()
        if a["id"] != i or "err" in a:
            raise RuntimeError(f"{cmd}: {a}")
        return a["ok"]

    def connect(self, url):
        return self.call("connect", {"name": "bench", "url": url, "endpointUrl": url,
                                     "securityPolicy": NONE, "username": "", "password": ""})["id"]

    def cpu_seconds(self):
        return cpu_seconds(self.proc.pid)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        shutil.rmtree(self.home, ignore_errors=True)
