#!/usr/bin/env bash
# Installs what the build and tests need, quietly; does nothing when all is there.
#   scripts/deps.sh        everything: building, the tests and the benchmarks
#   scripts/deps.sh app    only what building and running the program needs (run.sh)
# Installing packages needs root (apt-get); a satisfied machine needs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

app_packages=(
  build-essential cmake ninja-build pkg-config python3 ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libsqlite3-dev libssl-dev libasio-dev nlohmann-json3-dev
  libfmt-dev libbrotli-dev libcurl4-openssl-dev uuid-dev openssl
  libsecret-1-dev
)
test_packages=(
  clang libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox webkit2gtk-driver chromium xdotool
  gnome-keyring dbus-daemon
)
apt_packages=("${app_packages[@]}")
npm_dirs=(ui)
if [ "${1:-}" != app ]; then
  apt_packages+=("${test_packages[@]}")
  npm_dirs+=(tests/peer)
fi

# One dpkg-query for all: a satisfied machine answers in a few milliseconds.
declare -A installed=()
while read -r status name; do
  [ "$status" = ii ] && installed[${name%%:*}]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${apt_packages[@]}" 2>/dev/null || true)
missing=()
for p in "${apt_packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (with its own npm); take Debian's only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  if ((EUID != 0)); then
    echo "missing packages: ${missing[*]}" >&2
    echo "installing them needs root: run this script with sudo, or install them yourself" >&2
    exit 1
  fi
  echo "installing packages (a few minutes the first time): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm projects: install only when the lockfile changed since the last install.
for dir in "${npm_dirs[@]}"; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "installing $dir's npm packages"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
