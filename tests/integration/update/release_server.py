#!/usr/bin/env python3
"""A release server of the tests' own: HTTPS on 127.0.0.1 with a certificate made at start.

  release_server.py start <state-dir>   makes <state-dir>/ca.pem (the server's self-signed
                                        certificate, to be trusted through VELLORA_RELEASE_CA),
                                        starts the server in the background on a free port and writes
                                        <state-dir>/release.port and <state-dir>/release.pid
  release_server.py stop <state-dir>    ends the server started by `start`
  release_server.py serve <state-dir>   runs the server in the foreground

The server answers GET /<path> with the file <state-dir>/root/<path>, or 404 Not Found. Tests write
their releases there, each below a folder of its own. A file "<name>.meta" beside a file changes how
it is answered (JSON, every member optional):
  status    the HTTP status (default 200; the file's bytes, if any, are the body)
  length    false: no Content-Length (the end of the body is the end of the connection); a number:
            this Content-Length whatever the body's (the connection ends after the body)
  pad       this many blanks after the file's bytes (a large body without a large file)
  chunk     send the body in pieces of this many bytes ...
  pause_ms  ... with this pause before each piece after the first
  location  answer 302 Found with this Location
  stall     true: never answer (the connection stays open until the client gives up)
"""
import http.server
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.abspath(__file__)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "..", ".."))
import fixture_process  # noqa: E402


class Handler(http.server.BaseHTTPRequestHandler):
    root = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        rel = self.path.split("?", 1)[0].lstrip("/")
        path = os.path.realpath(os.path.join(self.root, rel))
        if not path.startswith(self.root + os.sep):
            return self.answer(404, b"")
        meta = {}
        if os.path.isfile(path + ".meta"):
            with open(path + ".meta") as f:
                meta = json.load(f)
        if meta.get("stall"):
            time.sleep(60)
            return
        if "location" in meta:
            return self.answer(302, b"", {"Location": meta["location"]})
        body = b""
        if os.path.isfile(path):
            with open(path, "rb") as f:
                body = f.read()
        elif "status" not in meta:
            return self.answer(404, b"not found")
        self.answer(meta.get("status", 200), body + b" " * meta.get("pad", 0), {}, meta)

    def answer(self, status, body, headers=None, meta=None):
        meta = meta or {}
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        length = meta.get("length", True)
        if length is True:
            self.send_header("Content-Length", str(len(body)))
        elif length is not False:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        chunk = meta.get("chunk") or max(len(body), 1)
        for i in range(0, len(body), chunk):
            if i and meta.get("pause_ms"):
                time.sleep(meta["pause_ms"] / 1000)
            self.wfile.write(body[i:i + chunk])
            self.wfile.flush()


def serve(state_dir):
    Handler.root = os.path.realpath(os.path.join(state_dir, "root"))
    os.makedirs(Handler.root, exist_ok=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(state_dir, "ca.pem"), os.path.join(state_dir, "key.pem"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    # The handshake happens in the handler's thread, so a slow client holds up no one else.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port = server.server_address[1]
    tmp = os.path.join(state_dir, "release.port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, os.path.join(state_dir, "release.port"))
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    server.serve_forever()


def make_certificate(state_dir):
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", os.path.join(state_dir, "key.pem"), "-out", os.path.join(state_dir, "ca.pem")],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start(state_dir):
    os.makedirs(state_dir, exist_ok=True)
    stop(state_dir)
    port_file = os.path.join(state_dir, "release.port")
    if os.path.exists(port_file):
        os.remove(port_file)
    make_certificate(state_dir)
    log = open(os.path.join(state_dir, "release.log"), "w")
    proc = subprocess.Popen([sys.executable, HERE, "serve", state_dir], stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if os.path.exists(port_file):
            with open(os.path.join(state_dir, "release.pid"), "w") as p:
                p.write(str(proc.pid))
            with open(port_file) as p:
                print(f"release server on https://127.0.0.1:{p.read()} (pid {proc.pid})")
            return
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    sys.exit("the release server did not start")


def stop(state_dir):
    fixture_process.stop(os.path.join(state_dir, "release.pid"), b"release_server.py")


if __name__ == "__main__":
    commands = {"start": start, "stop": stop, "serve": serve}
    if len(sys.argv) != 3 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](sys.argv[2])
