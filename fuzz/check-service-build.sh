#!/usr/bin/env bash
# Builds the fuzz targets as a fuzzing service does (.clusterfuzzlite/build.sh
# with the service's environment: clang, AddressSanitizer flags in $CFLAGS and
# $CXXFLAGS, libFuzzer as $LIB_FUZZING_ENGINE, $SRC, $WORK, $OUT), then runs
# every target from a copy of $OUT in a folder of its own, in an empty
# environment, over its seed corpus unpacked from the zip the service reads.
# Fails when a target loads a shared library from outside $OUT other than
# the base system's C and C++ runtime, lacks its seed corpus, or fails a run.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
base="${1:-$top/build-fuzz/service}"
rm -rf "$base/out" "$base/run"
mkdir -p "$base/src" "$base/work" "$base/out" "$base/run"
ln -sfn "$top" "$base/src/psd"
flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
env CC=clang CXX=clang++ CFLAGS="$flags" CXXFLAGS="$flags" LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
  SRC="$base/src" WORK="$base/work" OUT="$base/out" PSD_FUZZ_JOBS="${PSD_FUZZ_JOBS:-}" \
  bash "$top/.clusterfuzzlite/build.sh" >"$base/build.log" 2>&1 || { tail -20 "$base/build.log"; exit 1; }

# The service runs the targets elsewhere: a copy, so no path of the build
# stays usable by accident.
cp -r "$base/out" "$base/run/out"
out="$base/run/out"
failed=0
for exe in "$out"/fuzz_*; do
  [[ -x "$exe" && "$exe" != *.* ]] || continue
  name="$(basename "$exe")"
  outside="$(ldd "$exe" | awk '$3 ~ /^\// {print $3}' | grep -v "^$out/lib/" |
             grep -Ev '/(libc|libm|libdl|librt|libpthread|libgcc_s|libstdc\+\+|libc\+\+[a-z]*)\.so' || true)"
  if [ -n "$outside" ]; then
    echo "$name loads libraries from outside \$OUT: $outside"
    failed=1
  fi
  if [ ! -f "$out/${name}_seed_corpus.zip" ]; then
    echo "$name has no seed corpus"
    failed=1
    continue
  fi
  seeds="$base/run/seeds/$name"
  mkdir -p "$seeds"
  (cd "$seeds" && unzip -q "$out/${name}_seed_corpus.zip")
  args=(-runs=300 -seed=1)
  [ -f "$out/$name.dict" ] && args+=(-dict="$out/$name.dict")
  grep -qs "detect_leaks=0" "$out/$name.options" && args+=(-detect_leaks=0)
  mkdir -p "$base/run/corpus-$name"
  if (cd "$base/run" && env -i "$exe" "${args[@]}" "$base/run/corpus-$name" "$seeds" >"$base/run/$name.log" 2>&1 </dev/null); then
    echo "$name: ok ($(grep -o 'Done [0-9]* runs' "$base/run/$name.log" || echo '?'))"
  else
    echo "$name: FAILED (see $base/run/$name.log)"
    tail -5 "$base/run/$name.log"
    failed=1
  fi
done
exit "$failed"
