#!/usr/bin/env bash
# Builds the driver and boardsim, then runs boardsim. With no argument it runs
# the embedded default board; any arguments are passed to boardsim.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$top/build" boardsim psdriver
exec "$top/build/tools/boardsim/boardsim" "$@"
