#!/usr/bin/env bash
# Installs what the build and tests need, quietly; does nothing when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(
  build-essential cmake ninja-build pkg-config python3 clang libclang-rt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsqlite3-dev libssl-dev libasio-dev nlohmann-json3-dev
  libfmt-dev libbrotli-dev libcurl4-openssl-dev uuid-dev openssl ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox webkit2gtk-driver chromium xdotool
  libsecret-1-dev gnome-keyring dbus-daemon
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (with its own npm); take Debian's only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm projects: install only when the lockfile changed since the last install.
for dir in ui tests/peer; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
