#!/usr/bin/env bash
# Builds everything (host driver images, the PE32+ firmware image, boardsim,
# the tests) and runs the whole suite twice: once as built, once under
# AddressSanitizer and UndefinedBehaviorSanitizer; then builds the fuzz
# targets with libFuzzer and runs each for a few seconds.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh"
jobs="$(nproc)"

# The three builds take about 6 GiB; say so first rather than have a link
# fail half-way with "No space left on device".
free_kib="$(df -Pk "$top" | awk 'NR == 2 {print $4}')"
if [[ "$free_kib" =~ ^[0-9]+$ ]] && ((free_kib < 7 * 1024 * 1024)); then
  echo "scripts/test.sh: warning: $((free_kib / 1024)) MiB free under $top; the builds take about 6 GiB" >&2
fi

echo "== build"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$top/build"
echo "== tests"
(cd "$top/build" && ctest --output-on-failure -j "$jobs")

echo "== build with sanitizers"
cmake -S "$top" -B "$top/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPSD_SANITIZE=ON -DPSD_EFI_IMAGE=OFF >/dev/null
ninja -C "$top/build-asan"
echo "== tests with sanitizers"
export ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=16:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$top/build-asan" && ctest --output-on-failure -j "$jobs")

# The tests above replay every fuzz target's corpus; here each target also
# fuzzes for a few seconds from it, so that a change that breaks the harness
# or opens a fault close to the corpus shows at once.
echo "== fuzz targets, briefly"
PSD_FUZZ_JOBS="$jobs" "$top/fuzz/build.sh"
rm -rf "$top/build-fuzz/ci"
"$top/fuzz/run.sh" -t "${PSD_FUZZ_SECONDS:-4}" -j "$jobs" -w "$top/build-fuzz/ci"

# The same targets as a fuzzing service builds and runs them (its flags, its
# layout of $OUT, run from elsewhere with nothing of the build at hand).
echo "== fuzz targets as a fuzzing service builds them"
PSD_FUZZ_JOBS="$jobs" "$top/fuzz/check-service-build.sh"
