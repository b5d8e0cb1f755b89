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
# Build lines show the first build's progress; the checks every build makes are not news.
built=0
cmake --build build -j "$(nproc)" --target vellora |
  grep -v -e '^ninja: no work to do' -e 'Re-checking globbed directories' -e 'write_commit.cmake' ||
  built=${PIPESTATUS[0]}
((built == 0)) || exit "$built"
exec ./build/vellora "$@"
