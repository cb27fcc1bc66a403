#!/usr/bin/env bash
# The driver in real firmware: boots OVMF (q35, TCG) with a FAT disk whose
# startup.nsh loads the board-support driver and the q35 build of the driver
# and runs the test application (then once more with the q35 build that takes
# its logos from the flash device map); follows the serial log, takes the
# screenshot when the application pauses after ShowBootLogo, and checks every
# result the application and the board-support driver report.
#
#   qemu/run.sh BUILD_DIR [OUT_DIR]
#
# BUILD_DIR is a configured build tree; the script builds (ninja) the images
# psboard.efi, psdriver_q35.efi, psdriver_q35_flash_logos.efi, pstest.efi and the screenshot
# checker qemu/psd_screen_check there, then the FAT disk. OUT_DIR (default
# BUILD_DIR/ovmf-run) gets serial.log, screen.ppm, screen.png, monitor.log,
# the disk image and the results. The run is bounded by PSD_QEMU_TIMEOUT
# seconds a boot (default 50; two boots) and stops at once on an "X64 Exception Type" dump;
# only the QEMU this script started is ever stopped.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: qemu/run.sh BUILD_DIR [OUT_DIR]}" && pwd)"
out="${2:-$build/ovmf-run}"
timeout_s="${PSD_QEMU_TIMEOUT:-50}"
code=/usr/share/OVMF/OVMF_CODE_4M.fd
vars=/usr/share/OVMF/OVMF_VARS_4M.fd
logo="$top/boards/assets/boot-logo.bmp"
oem="$top/boards/assets/oem-data.bin"

fail() {
  echo "FAIL: $*" >&2
  if [ -n "${current_log:-}" ] && [ -f "$current_log" ]; then
    echo "---- last lines of $current_log" >&2
    tr -d '\033' <"$current_log" | tail -n 40 >&2
  fi
  exit 1
}

for f in "$code" "$vars"; do [ -f "$f" ] || fail "$f is missing (install ovmf: scripts/deps.sh)"; done
for t in qemu-system-x86_64 mkfs.vfat mcopy; do command -v "$t" >/dev/null || fail "$t is missing (scripts/deps.sh)"; done
if [ -f "$build/build.ninja" ]; then
  ninja -C "$build" psboard_efi psdriver_q35_efi psdriver_q35_flash_logos_efi pstest_efi psd_screen_check >/dev/null ||
    fail "the images do not build"
fi
for f in psboard.efi psdriver_q35.efi psdriver_q35_flash_logos.efi pstest.efi qemu/psd_screen_check; do
  [ -f "$build/$f" ] || fail "$build/$f is missing (build it with ninja)"
done

# boot DIR DRIVER: one boot with DRIVER (an image in BUILD_DIR) loaded after
# the board support; its serial log, screenshot and monitor log go to DIR.
# Sets shell_ms, board_ms, begin_ms and run_ms.
boot() {
  local dir="$1" driver="$2"
  current_log="$dir/serial.log"
  mkdir -p "$dir"

  # the disk: a plain FAT image, no partition table; startup.nsh in CRLF
  cp "$vars" "$dir/vars.fd"
  truncate -s 16M "$dir/disk.img"
  mkfs.vfat -n PSDTEST "$dir/disk.img" >/dev/null
  printf 'fs0:\r\nload psboard.efi\r\nload %s\r\npstest.efi\r\n' "$driver" >"$dir/startup.nsh"
  mcopy -i "$dir/disk.img" "$build/psboard.efi" "$build/$driver" "$build/pstest.efi" "$dir/startup.nsh" ::/

  # QEMU: headless, serial to a file, the monitor on a pair of pipes
  mkfifo "$dir/monitor.in" "$dir/monitor.out"
  start_ns=$(date +%s%N)
  qemu-system-x86_64 -machine q35,accel=tcg -m 256 -smp 1 -no-reboot -net none \
    -drive if=pflash,format=raw,readonly=on,file="$code" \
    -drive if=pflash,format=raw,file="$dir/vars.fd" \
    -drive file="$dir/disk.img",format=raw,snapshot=on \
    -rtc base=2024-05-06T07:08:09 \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -display none -serial file:"$dir/serial.log" -monitor pipe:"$dir/monitor" &
  qemu_pid=$!
  exec 3<>"$dir/monitor.in"
  cat <"$dir/monitor.out" >"$dir/monitor.log" &
  reader_pid=$!
  stop_qemu() {
    if kill -0 "$qemu_pid" 2>/dev/null; then kill "$qemu_pid" 2>/dev/null || true; fi
    wait "$qemu_pid" 2>/dev/null || true
    kill "$reader_pid" 2>/dev/null || true
  }
  trap stop_qemu EXIT
  monitor() { echo "$*" >&3; }
  elapsed_ms() { echo $((($(date +%s%N) - start_ns) / 1000000)); }

  # follow the serial log
  has() { [ -f "$dir/serial.log" ] && grep -aq -- "$1" "$dir/serial.log"; }
  skipped=0
  shot=0
  shell_ms=""
  board_ms=""
  begin_ms=""
  qemu_status=""
  deadline=$(($(date +%s) + timeout_s))
  while :; do
    if has "X64 Exception Type"; then fail "the firmware stopped with a processor exception"; fi
    # The shell colours the file name: "to skip <escape sequence>startup.nsh".
    if [ $skipped = 0 ] && has "seconds to skip"; then
      shell_ms=$(elapsed_ms)
      monitor "sendkey ret"
      skipped=1
    fi
    if [ -z "$board_ms" ] && has "PSD board-ready"; then board_ms=$(elapsed_ms); fi
    if [ -z "$begin_ms" ] && has "PSD begin"; then begin_ms=$(elapsed_ms); fi
    if [ $shot = 0 ] && has "PSD pause screenshot"; then
      monitor "screendump $dir/screen.ppm"
      for _ in $(seq 1 100); do
        [ -s "$dir/screen.ppm" ] && grep -aq "screendump" "$dir/monitor.log" 2>/dev/null && break
        sleep 0.1
      done
      # The screendump is written before the monitor takes the next command.
      monitor "info status"
      for _ in $(seq 1 100); do grep -aq "VM status" "$dir/monitor.log" 2>/dev/null && break; sleep 0.1; done
      monitor "sendkey ret"
      shot=1
    fi
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
      set +e
      wait "$qemu_pid"
      qemu_status=$?
      set -e
      break
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then fail "no end within $timeout_s s"; fi
    sleep 0.1
  done
  run_ms=$(elapsed_ms)
  has "PSD done" || fail "QEMU ended (status $qemu_status) before the application finished"
  # isa-debug-exit: (0x10 << 1) | 1
  [ "$qemu_status" = 33 ] || fail "QEMU ended with status $qemu_status, not the application's exit (33)"
  stop_qemu
  trap - EXIT
}

rm -rf "$out"
boot "$out" psdriver_q35.efi

# the results
# Terminal control sequences dropped; every report on a line of its own (the
# console's own text may precede one on the same line).
sed -E 's/\x1b\[[0-9;]*[A-Za-z]//g; s/\r//g; s/PSD /\nPSD /g' "$out/serial.log" >"$out/serial.txt"
log="$out/serial.txt"
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
# field NAME KEY [MATCH]: KEY's value on the first "PSD NAME" line (that also holds MATCH)
field() {
  grep -a "^PSD $1 " "$log" | grep -a -- "${3:-}" | head -n 1 | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1
}
is() { [ "$(field "$1" "$2" "${4:-}")" = "$3" ]; }
bcd() { printf '0x%02x' $(((10#$1 / 10) * 16 + 10#$1 % 10)); }
within_2_percent() { [ "$1" -gt 0 ] && [ $((($1 - $2) * 1000 / $2)) -le 20 ] && [ $((($2 - $1) * 1000 / $2)) -le 20 ]; }

for step in board-pcd-wrapper board-protocols board-volume board-ready; do
  check "$step" is "$step" status 0x00
done
check "the services protocol is found, revision 2" is services revision 2
check "the console splitter's handle is found" grep -aq "^PSD console-splitter found" "$log"

year=$(field rtc-get-time year)
month=$(field rtc-get-time month)
day=$(field rtc-get-time day)
hour=$(field rtc-get-time hour)
check "the clock reads the date QEMU was given" [ "$year-$month-$day" = 2024-5-6 ]
check "CMOS status B: BCD, 24-hour" is cmos-read8 value 0x02 index=0x0b
check "CMOS year in BCD" is cmos-read8 value "$(bcd $((year % 100)))" index=0x09
check "CMOS month in BCD" is cmos-read8 value "$(bcd "$month")" index=0x08
check "CMOS day in BCD" is cmos-read8 value "$(bcd "$day")" index=0x07
check "CMOS hour in BCD" is cmos-read8 value "$(bcd "$hour")" index=0x04
check "CMOS century in BCD" is cmos-read8 value "$(bcd $((year / 100)))" index=0x32
check "CMOS status D: valid" is cmos-read8 value 0x80 index=0x0d
check "indexed read of status D through 0x70/0x71" is indexed-io-read8 value 0x80
check "16-bit CMOS read: month, then year" is cmos-read16 value "0x$(printf '%02x%02x' $((0x$(bcd $((year % 100)) | cut -c3-))) $((0x$(bcd "$month" | cut -c3-))))"

check "SetConsoleModeForDisplay succeeds" is set-console-mode-for-display status 0x00
check "ShowBootLogo ends as the provider runs out of class-1 pictures (EFI_NOT_FOUND)" \
  is show-boot-logo status 0x800000000000000e
check "the screenshot was taken during the pause" [ -s "$out/screen.ppm" ]
check "the pause ended by the key press" grep -aq "^PSD resume by=key" "$log"
check "SetGraphicsResolution: 1024 wide" is screen width 1024 when=resolution-1024x768
check "SetGraphicsResolution: 768 high" is screen height 768 when=resolution-1024x768

check "GetBoardTable: two entries" is get-board-table count 2
check "GetBoardTable succeeds" is get-board-table status 0x00
check "board entry 0" grep -aq "^PSD board-entry index=0 f0=0x01 f1=0x02 f2=0x03 f3=0x04 f4=0x05 f5=0x06$" "$log"
check "board entry 1" grep -aq "^PSD board-entry index=1 f0=0x10 f1=0x00 f2=0x20 f3=0x01 f4=0x00 f5=0x7f$" "$log"

pm_hz=$(field pm-timer-tsc hz)
table_hz=$(field tsc-table hz)
stall_hz=$(field read-time-stamp stall_hz)
check "the TSC frequency table is installed" grep -aq "^PSD tsc-table present" "$log"
check "the table's TSC frequency ($table_hz Hz) is within 2 % of the application's PM-timer measurement ($pm_hz Hz)" \
  within_2_percent "${table_hz:-0}" "${pm_hz:-1}"

check "RelayMode1 succeeds" is relay-mode1 status 0x00
check "RelayVarArgs succeeds" is relay-varargs status 0x00
check "RelayMode2 succeeds" is relay-mode2 status 0x00
check "mode 1 reaches the target as (0x11, 0x33, 0x22)" \
  grep -aq "^PSD relay-target mode=1 p1=0x11 p2=0x33 p3=0x22$" "$log"
check "mode 0 reaches the target as (0x2, marker of 0xA 0xB 0xC, 0x1)" \
  grep -aq "^PSD relay-target mode=0 p1=0x02 va0=0x0a va1=0x0b va2=0x0c p3=0x01$" "$log"
check "mode 2 reaches the target with the address of a copy of 0x6" \
  grep -aq "^PSD relay-target mode=2 p1=0x05 p2_points_to=0x06 p3=0x00$" "$log"

oem_size=$(stat -c %s "$oem")
oem_sum=$(od -An -v -tu1 "$oem" | tr -s ' ' '\n' | awk '{s += $1} END {print s}')
check "GetRawFileFromFv finds the OEM file ($oem_size bytes)" is get-raw-file size "$oem_size" 5b3c7e2a
check "GetRawFileFromFv returns its bytes" is get-raw-file sum "$oem_sum" 5b3c7e2a
check "GetRawFileFromFv of a file no volume holds: EFI_NOT_FOUND" is get-raw-file status 0x800000000000000e 0d1e5f7a

check "no SPI controller: the mapped BIOS-region base is left as it was" is bios-region-mapped-base value 0x00
check "no SPI controller: nothing sets the mapped BIOS-region base" \
  bash -c "! grep -aq '^PSD pcd-set32 space=ffd4675e-ff47-46d9-ac24-8b331f937737 token=0x101026' '$log'"
check "no SPI part matched: the selection falls back to the generic description" is selected-flash-part value 0x12345678
check "the driver asks for no token the board does not define" bash -c "! grep -aq '^PSD pcd-[a-z0-9]* undefined' '$log'"
check "both badging strings reach the serial terminal" \
  bash -c "grep -aq 'Press F2 to enter setup, F12 for the boot menu' '$log' && grep -aq 'OVMF board support 1.0' '$log'"

check "ready to boot signalled" is ready-to-boot status 0x00
check "ExitBootServices succeeds" is exit-boot-services status 0x00
check "SetVirtualAddressMap succeeds" is set-virtual-address-map status 0x00
offset=$(field set-virtual-address-map offset)
convert_ok=1
while read -r line; do
  before=$(echo "$line" | tr ' ' '\n' | sed -n 's/^before=//p')
  after=$(echo "$line" | tr ' ' '\n' | sed -n 's/^after=//p')
  status=$(echo "$line" | tr ' ' '\n' | sed -n 's/^status=//p')
  if [ "$status" = 0x00 ]; then want=$((before + offset)); else want=$((before)); fi
  [ $((after)) = "$want" ] || { echo "     $line"; convert_ok=0; }
done < <(grep -a "^PSD registry-convert " "$log")
check "each registered pointer moved by the offset exactly when ConvertPointer succeeded" [ $convert_ok = 1 ]
# The driver registers eight pointers; three hold addresses in runtime
# memory (the registry interface it keeps, the variable helper's
# runtime-services pointer, the flash-part record). NULL ones are refused; the flash window at 0xFF400000
# has no runtime mapping on q35.
check "the registry saw 8 registered pointers" is registry-converted registered 8
check "the registry converted 3 of them" is registry-converted converted 3

# the screen
"$build/qemu/psd_screen_check" "$out/screen.ppm" --png "$out/screen.png" --logo "$logo" --logo-y 240 \
  --text FFFF00:0,400,1280,419:200 --text 00FFFF:16,16,200,35:100 >"$out/screen-check.txt" || true
sed 's/^/     /' "$out/screen-check.txt"
check "the screenshot: the logo where its placement puts it, both strings where they are drawn" \
  bash -c "! grep -q FAIL '$out/screen-check.txt' && grep -q '^ok logo' '$out/screen-check.txt'"

seconds() { printf '%d.%03d s' $((${1:-0} / 1000)) $((${1:-0} % 1000)); }
# Times are seen by polling the log every 0.1 s.
echo "times from QEMU's start: shell countdown $(seconds "$shell_ms"), board support loaded $(seconds "$board_ms"),"
echo "  driver loaded and application started $(seconds "$begin_ms"), whole run $(seconds "$run_ms")"
echo "TSC: table $table_hz Hz, PM timer $pm_hz Hz, 100 ms Stall $stall_hz Hz"

# again with the build that takes its logos from the flash device map:
# the board support's map has one logo area, the built-in logo centred at
# the bottom edge, 24 pixels up.
boot "$out/flash-logos" psdriver_q35_flash_logos.efi
sed -E 's/\x1b\[[0-9;]*[A-Za-z]//g; s/\r//g; s/PSD /\nPSD /g' "$out/flash-logos/serial.log" >"$out/flash-logos/serial.txt"
log="$out/flash-logos/serial.txt"
check "flash-map logos: ShowBootLogo draws the composite (EFI_SUCCESS)" is show-boot-logo status 0x00
check "flash-map logos: the logo provider is not asked for pictures" bash -c "! grep -aq '^PSD logo-get-image' '$log'"
"$build/qemu/psd_screen_check" "$out/flash-logos/screen.ppm" --png "$out/flash-logos/screen.png" --logo "$logo" \
  --logo-y 680 --text 00FFFF:16,16,200,35:100 --text FFFF00:0,0,0,0:0 >"$out/flash-logos/screen-check.txt" || true
sed 's/^/     /' "$out/flash-logos/screen-check.txt"
# The automatic string's row lies below that logo, off the screen: only the
# string at its own coordinates is drawn.
check "flash-map logos: the logo area's picture at the bottom centre, 24 pixels up; one string" \
  bash -c "! grep -q FAIL '$out/flash-logos/screen-check.txt' && grep -q '^ok logo' '$out/flash-logos/screen-check.txt'"
echo "flash-map logo run: $(seconds "$run_ms")"

for f in psdriver_q35.efi psdriver_q35_flash_logos.efi psboard.efi pstest.efi; do echo "$f: $(stat -c %s "$build/$f") bytes"; done
if [ $failures -ne 0 ]; then fail "$failures checks failed (results in $out)"; fi
echo "OVMF run passed (results in $out)"
