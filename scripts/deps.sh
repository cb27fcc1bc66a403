#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang lld binutils pkg-config
  libgtest-dev libpng-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev
  libjpeg-dev libgif-dev libwebp-dev libstb-dev libssl-dev
  # libdeflate compresses the screenshots; Google Benchmark and valgrind run bench/
  libdeflate-dev libbenchmark-dev valgrind
  coreboot-utils
  # zlib for the gzip-compressed PSF font of console-setup-linux
  zlib1g-dev console-setup-linux
  # iasl disassembles the BGRT table in the tests
  acpica-tools
  # the driver in real firmware: OVMF under QEMU, booted from a FAT disk image
  ovmf qemu-system-x86 mtools dosfstools
  # libFuzzer for the fuzz targets (fuzz/build.sh), zip and unzip for their
  # seed corpora (packed for a fuzzing service, unpacked by its check)
  libclang-rt-14-dev zip unzip
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
