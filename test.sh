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
ctest --test-dir build-asan --output-on-failure -j "$jobs" -L sanitize
