"""Start-up of the real program under Xvfb: the failing setup hook, "--reset" and its look-alikes,
the forced X11 back end, and the window state written at an orderly exit."""
import os
import signal
import subprocess
import sys

from harness import PATIENCE, Display, UserDirs, wait_until

TESTAPP, APP = sys.argv[1], sys.argv[2]
SAVED = {"width": 1000, "height": 700, "x": 100, "y": 50, "prev_x": 100, "prev_y": 50,
         "maximized": False, "visible": True, "decorated": False, "fullscreen": False}


def run(binary, env, *args, timeout=PATIENCE):
    p = subprocess.run([binary, *args], env=env, capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stderr


def failing_setup_ends_with_101(display):
    dirs = UserDirs()
    try:
        rc, err = run(TESTAPP, dirs.env(display, VELLORA_TEST_SETUP_ERROR="failed to open database: disk I/O error"))
        assert rc == 101, (rc, err)
        assert ("Failed to setup app: error encountered during setup hook: "
                "failed to open database: disk I/O error\n") in err, err
    finally:
        dirs.close()


def only_the_exact_switch_forgets_the_window_state(display):
    cases = [(["--reset"], True), (["x", "--reset", "y"], True), (["--RESET"], False),
             (["--reset=1"], False), (["-reset"], False), (["reset"], False), (["other"], False)]
    for args, forgotten in cases:
        dirs = UserDirs()
        try:
            dirs.write_state(SAVED)
            # The failing hook ends the start right after the plugins ran; nothing is saved then.
            rc, err = run(TESTAPP, dirs.env(display, VELLORA_TEST_SETUP_ERROR="stop"), *args)
            assert rc == 101 and "setup hook: stop" in err, (args, rc, err)
            assert os.path.exists(dirs.state_file) != forgotten, args
        finally:
            dirs.close()
    # "--reset" without a saved state goes on as usual.
    dirs = UserDirs()
    try:
        rc, err = run(TESTAPP, dirs.env(display, VELLORA_TEST_SETUP_ERROR="stop"), "--reset")
        assert rc == 101 and "setup hook: stop" in err, (rc, err)
    finally:
        dirs.close()


def x11_backend_replaces_another(display):
    dirs = UserDirs()
    try:
        env = dirs.env(display, GDK_BACKEND="wayland", VELLORA_TEST_SETUP_ERROR="stop")
        rc, err = run(TESTAPP, env)
        assert rc == 101 and "setup hook: stop" in err, (rc, err)
    finally:
        dirs.close()


def orderly_exit_saves_the_window_state(display):
    dirs = UserDirs()
    try:
        env = dirs.env(display)
        p = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
        try:
            # The setup hook has run (and the window exists) once the data directory is there.
            pki = os.path.join(env["XDG_DATA_HOME"], "com.tammerloft.vellora", "pki")
            wait_until("the setup hook", lambda: os.path.isdir(pki))
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate(timeout=PATIENCE)
        finally:
            if p.poll() is None:
                p.kill()
        assert p.returncode == 0, (p.returncode, err)
        record = dirs.read_state()["main"]
        assert set(record) == set(SAVED), record
        assert (record["width"], record["height"]) == (1240, 820), record
        assert record["decorated"] is False and record["maximized"] is False, record
        assert record["visible"] is True and record["fullscreen"] is False, record
    finally:
        dirs.close()


def exit_requested_by_a_worker(display):
    dirs = UserDirs()
    try:
        rc, err = run(TESTAPP, dirs.env(display, VELLORA_TEST_EXIT_FROM_WORKER="7"))
        assert rc == 7, (rc, err)
        assert dirs.read_state()["main"]["width"] == 1240
    finally:
        dirs.close()


def main():
    display = Display()
    try:
        for test in (failing_setup_ends_with_101, only_the_exact_switch_forgets_the_window_state,
                     x11_backend_replaces_another, orderly_exit_saves_the_window_state,
                     exit_requested_by_a_worker):
            print(f"{test.__name__} ...", flush=True)
            test(display)
            print("  ok", flush=True)
    finally:
        display.close()


if __name__ == "__main__":
    main()
