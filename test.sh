#!/usr/bin/env bash
# Installs what is missing, builds the test configuration and runs every test layer through ctest.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
jobs=$(nproc)

build() { # dir, cmake options...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    grep -E -B2 -A12 'error|FAILED' "$dir/build.log" | head -200
    exit 1
  fi
}

build build -DCMAKE_BUILD_TYPE=Release -DVELLORA_TESTS=ON
build build-asan -DCMAKE_BUILD_TYPE=Debug -DVELLORA_TESTS=ON -DVELLORA_SANITIZE=ON
ctest --test-dir build --output-on-failure -j "$jobs"
# The sanitizer suite runs on two cores, as in CI: races between worker threads that more cores hide
# show there.
pin=()
asan_jobs=$jobs
if (( jobs > 2 )); then
  pin=(taskset -c 0,1)
  asan_jobs=2
fi
"${pin[@]}" ctest --test-dir build-asan --output-on-failure -j "$asan_jobs" -L sanitize
