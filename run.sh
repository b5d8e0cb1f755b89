#!/usr/bin/env bash
# Installs what is missing, builds the program (not the tests or benchmarks) and starts Vellora.
# A first start builds everything (see README.md for how long); on a built, unchanged tree it starts
# at once: ninja finds nothing to do and reconfigures by itself when a CMake file changed.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh app
if [ ! -f build/build.ninja ]; then
  echo "configuring build/"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build -j "$(nproc)" --target vellora | grep -v '^ninja: no work to do' || true
[ "${PIPESTATUS[0]}" -eq 0 ] || exit 1
exec ./build/vellora "$@"
