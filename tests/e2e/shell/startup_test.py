"""Start-up of the real program under Xvfb: the failing setup hook, "--reset" and its look-alikes,
the forced X11 back end, the window state written at an orderly exit, the modes of what a start
makes in a fresh home under umask 000, and a data folder of another user refused."""
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

from harness import PATIENCE, Display, UserDirs, wait_until

TESTAPP, APP = sys.argv[1], sys.argv[2]
APP_ID = "com.tammerloft.vellora"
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


def orderly_run(env, data, *also, mask=None):
    """Starts the program, waits for its setup hook (the data folder's "pki" is there, and the
    window exists: the signal is then taken as an orderly exit) and for each (what, condition) of
    `also`, ends it with SIGTERM and checks that it exited with 0. `mask`: its umask."""
    p = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True, preexec_fn=None if mask is None else lambda: os.umask(mask))
    try:
        wait_until("the setup hook", lambda: os.path.isdir(os.path.join(data, "pki")))
        for what, condition in also:
            wait_until(what, condition)
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=PATIENCE)
    finally:
        if p.poll() is None:
            p.kill()
    assert p.returncode == 0, (p.returncode, err)


def orderly_exit_saves_the_window_state(display):
    dirs = UserDirs()
    try:
        env = dirs.env(display)
        orderly_run(env, os.path.join(env["XDG_DATA_HOME"], APP_ID))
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


def a_fresh_home_under_umask_000_stays_private(display):
    """Without XDG variables, under umask 000: every folder the program makes (~/.local,
    ~/.config, ~/.cache among them) is 0700 and every file of its own 0600; what the web view
    stores lies inside those folders, out of other users' reach."""
    dirs = UserDirs()
    runtime = tempfile.mkdtemp(prefix="vellora-e2e-run-")
    try:
        env = dirs.env(display)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            del env[name]
        env["XDG_RUNTIME_DIR"] = runtime
        home = dirs.root
        data = os.path.join(home, ".local", "share", APP_ID)
        # The web view's processes have started once its folder holds something.
        webkit = os.path.join(data, "webkit")
        orderly_run(env, data, ("the web view's storage",
                                lambda: os.path.isdir(webkit) and os.listdir(webkit)), mask=0)
        folders = [".local", ".local/share", f".local/share/{APP_ID}", f".local/share/{APP_ID}/pki",
                   f".local/share/{APP_ID}/webkit", ".config", f".config/{APP_ID}", ".cache",
                   f".cache/{APP_ID}"]
        files = [f".config/{APP_ID}/.window-state.json", f".local/share/{APP_ID}/vellora.db"]
        files += [f".local/share/{APP_ID}/vellora.db-{x}" for x in ("wal", "shm")
                  if os.path.exists(os.path.join(data, "vellora.db-" + x))]

        def mode(rel):
            path = os.path.join(home, rel)
            return oct(stat.S_IMODE(os.lstat(path).st_mode)) if os.path.lexists(path) else "missing"

        wrong = {rel: mode(rel) for rel in folders if mode(rel) != "0o700"}
        wrong.update({rel: mode(rel) for rel in files if mode(rel) != "0o600"})
        assert not wrong, wrong
        # Everything else (the web view's and the graphics stack's own files) is below them.
        assert sorted(os.listdir(home)) == [".cache", ".config", ".local"], os.listdir(home)
    finally:
        shutil.rmtree(runtime, ignore_errors=True)
        dirs.close()


def tree(root):
    """Every entry below `root` with its mode, owner and bytes."""
    entries = {}
    for folder, subfolders, names in os.walk(root):
        for name in subfolders + names:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            content = b""
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            entries[os.path.relpath(path, root)] = (st.st_mode, st.st_uid, st.st_mtime_ns, content)
    return entries


def another_users_data_folder_is_refused(display):
    """A data folder and database another user made (world-writable, as one reachable through an
    open folder above would be) end the start with 101 and a text naming the folder and its owner;
    nothing is written into it, the web view's storage included."""
    if os.geteuid() != 0:
        print("  (skipped: only root can give a folder to another user)")
        return
    dirs = UserDirs()
    try:
        env = dirs.env(display)
        data = os.path.join(env["XDG_DATA_HOME"], APP_ID)
        os.makedirs(data)
        with open(os.path.join(data, "vellora.db"), "wb"):
            pass
        for path in (data, os.path.join(data, "vellora.db")):
            os.chmod(path, 0o777 if path == data else 0o666)
            os.chown(path, 65534, 65534)
        before = tree(env["XDG_DATA_HOME"])
        rc, err = run(APP, env)
        assert rc == 101, (rc, err)
        owner = pwd.getpwuid(65534).pw_name
        assert ("Failed to setup app: error encountered during setup hook: failed to open "
                f"database: {data} is owned by user {owner}, not by the current user\n") in err, err
        assert tree(env["XDG_DATA_HOME"]) == before
    finally:
        dirs.close()


def main():
    display = Display()
    try:
        for test in (failing_setup_ends_with_101, only_the_exact_switch_forgets_the_window_state,
                     x11_backend_replaces_another, orderly_exit_saves_the_window_state,
                     exit_requested_by_a_worker, a_fresh_home_under_umask_000_stays_private,
                     another_users_data_folder_is_refused):
            print(f"{test.__name__} ...", flush=True)
            test(display)
            print("  ok", flush=True)
    finally:
        display.close()


if __name__ == "__main__":
    main()
