#!/bin/sh
# Runs a command in a D-Bus session of its own with an unlocked keyring (gnome-keyring's Secret
# Service) whose files live in a temporary home; the bus and the keyring end with the command.
# Without those programs the command runs without any session bus, and the tests that need one skip.
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v dbus-send >/dev/null 2>&1 ||
   ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  exec "$@"
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/vellora-keyring-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
XDG_RUNTIME_DIR=$home/run dbus-run-session -- sh -c '
  printf %s keyring-of-the-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
    exit 1
  # The daemon reaches the bus after it has answered: a bus that ended before would leave it behind.
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || { echo "the keyring did not reach the bus" >&2; exit 1; }
    sleep 0.1
  done
  exec "$@"' sh "$@"
