"""Ending a background server that a ctest fixture started (shared by the fixtures' scripts)."""
import os
import signal
import time


def is_running(pid, marker):
    """Whether `pid` is still the process whose command line contains `marker` (bytes)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return marker in f.read()
    except OSError:
        return False


def stop(pid_path, marker):
    """Ends the process whose id `pid_path` holds (SIGTERM, then SIGKILL) and removes the file.

    A pid that no longer names a process with `marker` in its command line is left alone."""
    try:
        with open(pid_path) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return
    os.remove(pid_path)
    for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
        if not is_running(pid, marker):
            return
        os.kill(pid, sig)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and is_running(pid, marker):
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    return
            except ChildProcessError:
                pass
            time.sleep(0.05)
