#!/usr/bin/env bash
# The faster program sequences against word-by-word programming: one job per chip and method
# through varnflashcl against a simulated receiver in real timing, the 1 MiB firmware-like image
# onto a blank chip (nothing to erase), compressed, at one rate.
#
#   bench/program/bench_buffer.sh [--rate RATE]
#
# MirrorBit: an Am29LV640MB with a 16-word write buffer (the shipped entry's WRITE_BUFFER=16)
# against the same entry without the option. Legacy: an Am29LV160DB in unlock bypass mode (the
# shipped entry's UNLOCK_BYPASS) against the same entry without it. The flash times are the
# ones bench/RESULTS.md names; each job's chip list sits beside its own copy of varnflashcl.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
SIM=$BUILD/varnsim
CL=$BUILD/varnflashcl
IMAGE=$BUILD/bench/program/fw_image.bin
RATE=921600
while [ $# -gt 0 ]; do
  case $1 in
    --rate) RATE=$2; shift 2 ;;
    *) echo "usage: $0 [--rate RATE]" >&2; exit 2 ;;
  esac
done
for f in "$SIM" "$CL" "$IMAGE" chiplist/chiplist.txt; do
  [ -e "$f" ] || { echo "bench_buffer: $f is missing (run scripts/build)" >&2; exit 1; }
done
WORK=$(mktemp -d /tmp/bench_buffer.XXXXXX)
SIMPID=
cleanup() {
  [ -n "$SIMPID" ] && kill "$SIMPID" 2>/dev/null && wait "$SIMPID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# run NAME CHIP TIMING OPTION KEEP: one job; KEEP 1 keeps OPTION on the chip's lines, 0 drops it.
run() {
  local name=$1 chip=$2 timing=$3 option=$4 keep=$5 dir=$WORK/$1
  mkdir -p "$dir"
  cp "$CL" "$dir/varnflashcl"
  if [ "$keep" = 1 ]; then cp chiplist/chiplist.txt "$dir/"; else sed "s/ $option//" chiplist/chiplist.txt > "$dir/chiplist.txt"; fi
  "$SIM" --port-dir "$dir" --port 1 --baseband 0x30 --bus 16 --cs "0=$chip" --timing real \
    --flash-timing "$timing" --flash-out "$dir/flash.bin" > "$dir/sim.out" 2>&1 &
  SIMPID=$!
  for _ in $(seq 100); do grep -q '^ready' "$dir/sim.out" && break; sleep 0.1; done
  local t0 t1
  t0=$(date +%s.%N)
  VARNFLASH_PORT_DIR="$dir" "$dir/varnflashcl" "$IMAGE" -l 1 -b "$RATE" -v > "$dir/cl.out" 2>&1 || true
  t1=$(date +%s.%N)
  kill "$SIMPID" 2>/dev/null || true
  wait "$SIMPID" 2>/dev/null || true
  SIMPID=
  local ok phase ep
  ok=$(cmp -s -n "$(stat -c %s "$IMAGE")" "$dir/flash.bin" "$IMAGE" && echo ok || echo WRONG)
  phase=$(grep -a -o 'programmed in [0-9.]* sec' "$dir/cl.out" | awk '{ print $3 }')
  ep=$(grep -a -o 'Erase time: [0-9.]* sec, Program time: [0-9.]* sec' "$dir/cl.out" | awk '{ print $7 }')
  printf '%-34s job %6.2f s  phase %6s s  flash program time %6s s  %s\n' "$name" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "${phase:--}" "${ep:--}" "$ok"
}

MB="amd:0x01:0x227E:0x2210:0x2200:0x800000:8*0x2000+127*0x10000"
LV160="amd:0x01:0x2249:0x200000:1*0x4000+2*0x2000+1*0x8000+31*0x10000"
echo "1 MiB image onto a blank chip at $RATE, compressed"
run am29lv640mb-write-buffer "$MB" "word=10,sector=400,buffer=16:94" WRITE_BUFFER=16 1
run am29lv640mb-word-by-word "$MB" "word=10,sector=400,buffer=16:94" WRITE_BUFFER=16 0
run am29lv160db-unlock-bypass "$LV160" "word=9,sector=700" UNLOCK_BYPASS 1
run am29lv160db-word-by-word "$LV160" "word=9,sector=700" UNLOCK_BYPASS 0
