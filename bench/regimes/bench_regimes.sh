#!/usr/bin/env bash
# The programming phase and the whole job of varnflashcl against one simulated receiver in real
# timing, in each regime, compared with the honest floor of the phase:
#   floor = max(bytes the host sends in the phase x 10 / rate, the flash's own work)
# The phase runs from the host's first request that erases or writes to its last CRC request (a
# read: from its first upload request to the last byte of the last upload); its bytes and times
# come from the simulator's trace. The flash's own work counts only the sectors that held data
# and changed (erased at 0.5 s per 64 KiB) and the words that are not 0xFFFF afterwards in an
# erased sector or that changed (10 us each), from the flash before and after the job
# (bench_flash_work). Read: the floor is the bytes the receiver sends in the phase.
#
#   bench/regimes/bench_regimes.sh [--rates "115200 460800 921600"] [--modes "c nc"]
#                                  [--regimes "a b c d e g"]
# Regimes, onto an Am29LV320DB (4 MiB, 16-bit bus) on chip 0x30, erase mode unless said:
#   a  blank chip, the first 512 KiB of the firmware-like image (ARM code, tables, 0xFF)
#   b  blank chip, a sparse 512 KiB image (16 bytes every 4 KiB, 0xFF elsewhere)
#   c  the chip holds an older firmware (the image complemented): erase-bound
#   d  as c, update mode (-u)
#   e  as c, external boot (-xb: the receiver runs its firmware, binary protocol at 115200)
#   g  read 512 KiB (-r -f 0 -t 0x7FFFF) of a chip holding the image (no compression)
# KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
SIM=$BUILD/varnsim
CL=$BUILD/varnflashcl
WORKTOOL=$BUILD/bench_flash_work
FULL=$BUILD/bench/program/fw_image.bin
FULL_OLD=$BUILD/bench/program/fw_image_old.bin
RATES="115200 460800 921600"
MODES="c nc"
REGIMES="a b c d e g"
while [ $# -gt 0 ]; do
  case $1 in
    --rates) RATES=$2; shift 2 ;;
    --modes) MODES=$2; shift 2 ;;
    --regimes) REGIMES=$2; shift 2 ;;
    *) echo "usage: $0 [--rates LIST] [--modes \"c nc\"] [--regimes \"a b c d e g\"]" >&2; exit 2 ;;
  esac
done
for f in "$SIM" "$CL" "$WORKTOOL" "$FULL" "$FULL_OLD"; do
  [ -e "$f" ] || { echo "bench_regimes: $f is missing (run scripts/build)" >&2; exit 1; }
done

LAYOUT="8*0x2000+63*0x10000"
CHIP="amd:0x01:0x22F9:0x400000:$LAYOUT"
CHIP_SIZE=$((0x400000))
SIZE=$((0x80000))

WORK=$(mktemp -d /tmp/bench_regimes.XXXXXX)
SIMPID=""
cleanup() {
  if [ -n "$SIMPID" ]; then kill "$SIMPID" 2>/dev/null || true; wait "$SIMPID" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "bench_regimes: files kept in $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

ones() { head -c "$1" /dev/zero | tr '\000' '\377'; }
pad() { { cat "$1"; ones $((CHIP_SIZE - $(stat -c %s "$1"))); } > "$2"; }
head -c $SIZE "$FULL" > "$WORK/image.bin"
head -c $SIZE "$FULL_OLD" > "$WORK/old_image.bin"
ones $SIZE > "$WORK/sparse.bin"
for ((a = 0x100; a < SIZE; a += 0x1000)); do  # a 16-byte record every 4 KiB
  printf 'rec%08X....' $a | dd of="$WORK/sparse.bin" bs=1 seek=$a conv=notrunc status=none
done
ones $CHIP_SIZE > "$WORK/blank.bin"
pad "$WORK/old_image.bin" "$WORK/old.bin"
pad "$WORK/image.bin" "$WORK/holding.bin"

load() { cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/'; }
now() { date +%s.%N; }

start_sim() {  # start_sim FLASH_IN [extra options]
  local in=$1; shift
  "$SIM" --port-dir "$WORK" --port 1 --baseband 0x30 --bus 16 --cs "0=$CHIP" --timing real \
    --flash-in "$in" --flash-out "$WORK/after.bin" --trace "$WORK/trace.txt" "$@" > "$WORK/sim.out" 2>&1 &
  SIMPID=$!
  for _ in $(seq 100); do
    grep -q '^ready' "$WORK/sim.out" && return 0
    kill -0 "$SIMPID" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench_regimes: the simulator did not start:" >&2
  cat "$WORK/sim.out" >&2
  exit 1
}
stop_sim() { kill "$SIMPID" 2>/dev/null || true; wait "$SIMPID" 2>/dev/null || true; SIMPID=""; }

# The phase from the trace: the host's frames once the driver's sequenced link is on (request
# 94 in the old framing, then length, payload of sequence number and code, checksum; a byte
# that cannot start a frame is skipped). Prints "start end hostBytes recvBytes" of the phase.
phase_figures() {  # phase_figures TRACE read|program
  local se
  se=$(awk -v kind="$2" '
    BEGIN { split("18 20 22 24 26 28 30 40 42 80 82 84 86 88 90", w, " "); for (i in w) work[w[i]] = 1
            for (i = 0; i < 256; i++) hex[sprintf("%02X", i)] = i }
    $2 == "recv>" { lastRecv = $1; next }
    $2 != "host>" { next }
    {
      b = hex[$3]
      if (!seq) { win = win " " $3; win = substr(win, length(win) - 7)
                  if (win == "00 03 5E") { seq = 1; skip = 3 }; next }
      if (skip) { skip--; next }
      if (st == 0) { if (b > 4) next; len = b * 256; st = 1; t0 = $1; next }
      if (st == 1) { len += b; got = 0; st = 2; next }
      if (st == 2) { got++; if (got == 2) code = b; if (got == len) st = 3; next }
      st = 0
      if (kind == "program" && start == "" && (code in work)) start = t0
      if (kind == "program" && code == 34) end = t0
      if (kind == "read" && start == "" && code == 32) start = t0
      if (kind == "read" && code == 46 && end == "") end = lastRecv
    }
    END { print start, end }' "$1")
  awk -v s="${se% *}" -v e="${se#* }" '
    $1 + 0 >= s + 0 && $1 + 0 <= e + 0 { if ($2 == "host>") hb++; else if ($2 == "recv>") rb++ }
    END { printf "%s %s %d %d\n", s, e, hb, rb }' "$1"
}

run() {  # run REGIME RATE MODE
  local regime=$1 rate=$2 mode=$3 in image args=() simargs=() kind=program rc=0
  case $regime in
    a) in=$WORK/blank.bin; image=$WORK/image.bin ;;
    b) in=$WORK/blank.bin; image=$WORK/sparse.bin ;;
    c) in=$WORK/old.bin; image=$WORK/image.bin ;;
    d) in=$WORK/old.bin; image=$WORK/image.bin; args=(-u) ;;
    e) in=$WORK/old.bin; image=$WORK/image.bin; args=(-xb)
       simargs=(--boot external --firmware binary --firmware-baud 115200) ;;
    g) in=$WORK/holding.bin; image=$WORK/read.bin; args=(-r -f 0 -t $((SIZE - 1))); kind=read ;;
  esac
  [ "$mode" = nc ] && args+=(-nc)
  start_sim "$in" ${simargs[@]+"${simargs[@]}"}
  local l0 t0 t1
  l0=$(load)
  t0=$(now)
  VARNFLASH_PORT_DIR="$WORK" "$CL" "$image" -l 1 -b "$rate" "${args[@]}" > "$WORK/cl.out" 2>&1 || rc=$?
  t1=$(now)
  stop_sim
  local ok=ok start end hb rb work wire floor
  if [ $kind = read ]; then
    cmp -s "$WORK/read.bin" "$WORK/image.bin" || ok=WRONG
  else
    cmp -s -n $SIZE "$WORK/after.bin" "$image" || ok=WRONG
  fi
  [ $rc -eq 0 ] || ok="FAIL($rc)"
  read -r start end hb rb <<< "$(phase_figures "$WORK/trace.txt" $kind)"
  if [ $kind = read ]; then
    work="0 0 0 0"
  else
    work=$("$WORKTOOL" "$in" "$WORK/after.bin" "$LAYOUT")
  fi
  awk -v r="$regime" -v rate="$rate" -v m="$mode" -v t0="$t0" -v t1="$t1" -v s="$start" -v e="$end" \
      -v hb="$hb" -v rb="$rb" -v work="$work" -v kind=$kind -v ok="$ok" -v l0="$l0" -v l1="$(load)" 'BEGIN {
    split(work, f, " "); flash = f[1] + f[2]
    wire = (kind == "read" ? rb : hb) * 10 / rate
    floor = wire > flash ? wire : flash; phase = e - s; wall = t1 - t0
    printf "%-2s %-7s %-3s %7.2f %7.2f %8d %7.2f %5.2f+%-6.2f %7.2f %6.3f %6.2f %-6s %s %s\n",
      r, rate, m, wall, phase, (kind == "read" ? rb : hb), wire, f[1], f[2], floor,
      (floor > 0 ? phase / floor : 0), wall - floor, ok, l0, l1 }'
}

echo "Regimes: simulated $CHIP, 16-bit bus, chip 0x30, real timing; 512 KiB images."
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo
printf '%-2s %-7s %-3s %7s %7s %8s %7s %12s %7s %6s %6s %-6s %s\n' \
  rg rate md wall phase phase_B wire_s erase+prog floor ratio excess flash "load before, after"
for regime in $REGIMES; do
  for rate in $RATES; do
    if [ "$regime" = g ]; then run g "$rate" -; continue; fi
    for mode in $MODES; do run "$regime" "$rate" "$mode"; done
  done
done
echo
echo "wall: varnflashcl's run (s); phase: first erase or write request to the last CRC request (read:"
echo "first upload request to the last byte of the last upload); phase_B: the host's bytes in the phase"
echo "(read: the receiver's); wire_s: those bytes at 10 bits each; erase+prog: the flash's own work;"
echo "floor: max(wire_s, erase+prog); ratio: phase / floor; excess: wall - floor (s);"
echo "load: load averages (1, 5, 15 min) before and after the run."
