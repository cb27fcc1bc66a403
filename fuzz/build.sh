#!/usr/bin/env bash
# Builds every fuzz target with a fuzzing engine, and lays them out as OSS-Fuzz
# and ClusterFuzzLite expect: in $OUT each target, the driver image it loads
# (psdriver_diag.so), <target>_seed_corpus.zip and <target>.dict.
#
# On a fuzzing service: $CC, $CXX, $CFLAGS, $CXXFLAGS (with the sanitizer and
# coverage flags) and $LIB_FUZZING_ENGINE come from the service.
# Here: clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer;
# the targets land in build-fuzz/out.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

sanitize=OFF
if [ -z "${LIB_FUZZING_ENGINE:-}" ]; then
  : "${CC:=clang}" "${CXX:=clang++}"
  LIB_FUZZING_ENGINE="-fsanitize=fuzzer"
  CFLAGS="${CFLAGS:-} -fsanitize=fuzzer-no-link"
  CXXFLAGS="${CXXFLAGS:-} -fsanitize=fuzzer-no-link"
  sanitize=ON
fi
work="${WORK:-$top/build-fuzz}/cmake"
out="${OUT:-$top/build-fuzz/out}"
mkdir -p "$work" "$out"

# -fsanitize=function trips on the image's calls through EFIAPI tables.
# Coverage only of the driver and the board-file parser (see the list).
if "$CXX" --version | grep -qi clang; then
  # The lists go into the build folder under names that carry their
  # contents' hash: a changed list changes the flags, so everything is
  # compiled again.
  sed "s|^src:|src:$top/|" "$top/fuzz/coverage-allowlist.txt" > "$work/allowlist.tmp"
  cp "$top/fuzz/coverage-ignorelist.txt" "$work/ignorelist.tmp"
  allow="$work/coverage-allowlist-$(sha1sum < "$work/allowlist.tmp" | cut -c1-12).txt"
  ignore="$work/coverage-ignorelist-$(sha1sum < "$work/ignorelist.tmp" | cut -c1-12).txt"
  mv "$work/allowlist.tmp" "$allow"
  mv "$work/ignorelist.tmp" "$ignore"
  CXXFLAGS="$CXXFLAGS -fno-sanitize=function -fsanitize-coverage-allowlist=$allow -fsanitize-coverage-ignorelist=$ignore"
fi

# The targets find the shared libraries they need in lib/ beside them, where
# they are copied below: a fuzzing service runs them on a machine that has
# only its base system.
cmake -S "$top" -B "$work" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_RPATH='$ORIGIN/lib' -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="${CFLAGS:-}" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DPSD_FUZZ=ON -DPSD_SANITIZE="$sanitize" -DPSD_TESTS=OFF -DPSD_EFI_IMAGE=OFF -DPSD_BENCH=OFF \
  -DPSD_FUZZING_ENGINE="$LIB_FUZZING_ENGINE" >/dev/null
ninja -C "$work" ${PSD_FUZZ_JOBS:+-j "$PSD_FUZZ_JOBS"} fuzz_targets

cp "$work/psdriver_diag.so" "$out/"
# Beside the targets: the console font the simulated text console draws with,
# and every shared library they load but a base system's C and C++ runtime.
font="$(sed -n 's/^PSD_CONSOLE_FONT:FILEPATH=//p' "$work/CMakeCache.txt")"
[ -f "$font" ] && cp "$font" "$out/console-font.psf.gz"
mkdir -p "$out/lib"
for exe in "$work"/fuzz/fuzz_* "$work/psdriver_diag.so"; do
  ldd "$exe" | awk '$3 ~ /^\// {print $3}'
done | sort -u | while read -r lib; do
  case "$(basename "$lib")" in
    libc.so*|libm.so*|libdl.so*|librt.so*|libpthread.so*|libgcc_s.so*|libstdc++.so*|libc++*.so*|ld-linux*) ;;
    *) cp -L "$lib" "$out/lib/" ;;
  esac
done
for exe in "$work"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  target="${name#fuzz_}"
  cp "$exe" "$out/$name"
  if [ -d "$top/fuzz/corpus/$target" ]; then
    rm -f "$out/${name}_seed_corpus.zip"
    (cd "$top/fuzz/corpus/$target" && zip -q -r "$out/${name}_seed_corpus.zip" .)
  fi
  if [ -f "$top/fuzz/dict/$target.dict" ]; then
    cp "$top/fuzz/dict/$target.dict" "$out/$name.dict"
  fi
  # The driver targets check the simulated pool for leaks after every input
  # themselves; the host-side leak check would only find the simulator's own
  # bookkeeping growing, at a tenth of the speed.
  if [ "$target" != board_file ]; then
    printf '[libfuzzer]\ndetect_leaks=0\n' > "$out/$name.options"
  fi
done
echo "fuzz targets in $out"
