#!/usr/bin/env bash
# Jobs through a noisy line against the same jobs on a clean one, real timing: the programming
# benchmark's 1 MiB firmware-like image (flash holding an older firmware, erase mode) with a
# bit flipped in every 1000th byte towards the host and every 20000th towards the receiver,
# and a 512 KiB read with a bit flipped in every 20000th byte towards the host.
#
#   bench/noise/bench_noise.sh [--rates "115200 921600"] [--rounds N] [--to-host N]
#                              [--to-receiver N] [--read-to-host N]
#
# Clean and noisy jobs alternate, N rounds per rate (default 2), so that a change in the
# machine's load meets both alike; the ratio is taken within each round. Every job's flash (or
# read file) is compared with what it must hold.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
SIM=$BUILD/varnsim
CL=$BUILD/varnflashcl
IMAGE=$BUILD/bench/program/fw_image.bin
OLD=$BUILD/bench/program/fw_image_old.bin
RATES="115200 921600"
ROUNDS=2
TO_HOST=1000
TO_RECEIVER=20000
READ_TO_HOST=20000
while [ $# -gt 0 ]; do
  case $1 in
    --rates) RATES=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --to-host) TO_HOST=$2; shift 2 ;;
    --to-receiver) TO_RECEIVER=$2; shift 2 ;;
    --read-to-host) READ_TO_HOST=$2; shift 2 ;;
    *) echo "usage: $0 [--rates LIST] [--rounds N] [--to-host N] [--to-receiver N] [--read-to-host N]" >&2; exit 2 ;;
  esac
done
for f in "$SIM" "$CL" "$IMAGE" "$OLD"; do
  [ -e "$f" ] || { echo "bench_noise: $f is missing (run scripts/build)" >&2; exit 1; }
done

CHIP="amd:0x01:0x22F9:0x400000:8*0x2000+63*0x10000"  # as the programming benchmark
CHIP_SIZE=$((0x400000))
IMAGE_SIZE=$(stat -c %s "$IMAGE")
READ_TO=0x7FFFF

WORK=$(mktemp -d /tmp/bench_noise.XXXXXX)
SIMPID=""
cleanup() {
  [ -n "$SIMPID" ] && { kill "$SIMPID" 2>/dev/null || true; wait "$SIMPID" 2>/dev/null || true; }
  if [ -n "${KEEP:-}" ]; then echo "bench_noise: files kept in $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
{ cat "$OLD"; head -c $((CHIP_SIZE - IMAGE_SIZE)) /dev/zero | tr '\000' '\377'; } > "$WORK/old.bin"

load() { cut -d' ' -f1 /proc/loadavg; }
now() { date +%s.%N; }

start_sim() {  # start_sim [simulator options...]
  "$SIM" --port-dir "$WORK" --port 1 --baseband 0x30 --bus 16 --cs "0=$CHIP" \
    --flash-in "$WORK/old.bin" --flash-out "$WORK/flash.bin" --timing real "$@" > "$WORK/sim.out" 2>&1 &
  SIMPID=$!
  for _ in $(seq 100); do
    grep -q '^ready' "$WORK/sim.out" && return 0
    kill -0 "$SIMPID" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench_noise: the simulator did not start:" >&2
  cat "$WORK/sim.out" >&2
  exit 1
}
stop_sim() { kill "$SIMPID" 2>/dev/null || true; wait "$SIMPID" 2>/dev/null || true; SIMPID=""; }

# run KIND RATE [simulator options...]: one job; prints "seconds verdict resent" where resent
# counts the requests the host sent again.
run() {
  local kind=$1 rate=$2 rc=0 t0 t1 verdict
  shift 2
  start_sim "$@"
  t0=$(now)
  if [ "$kind" = program ]; then
    env VARNFLASH_PORT_DIR="$WORK" "$CL" "$IMAGE" -l 1 -b "$rate" -v > "$WORK/cl.out" 2>&1 || rc=$?
  else
    env VARNFLASH_PORT_DIR="$WORK" "$CL" "$WORK/read.bin" -r -f 0 -t "$READ_TO" -l 1 -b "$rate" -v \
      > "$WORK/cl.out" 2>&1 || rc=$?
  fi
  t1=$(now)
  stop_sim
  if [ "$kind" = program ]; then
    cmp -s -n "$IMAGE_SIZE" "$WORK/flash.bin" "$IMAGE" && verdict=ok || verdict=WRONG
  else
    cmp -s -n $((READ_TO + 1)) "$WORK/read.bin" "$WORK/old.bin" && verdict=ok || verdict=WRONG
  fi
  [ $rc -eq 0 ] || verdict="FAIL($rc)"
  printf '%.2f %s %d\n' "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$verdict" \
    "$(grep -a -c 'again (' "$WORK/cl.out" || true)"
}

echo "Noise: $((IMAGE_SIZE / 1024)) KiB image programmed (erase mode over an older firmware) and"
echo "$(((READ_TO + 1) / 1024)) KiB read, simulated $CHIP, chip 0x30, real timing."
echo "Programming noise: every ${TO_HOST}th byte towards the host, every ${TO_RECEIVER}th towards the receiver."
echo "Read noise: every ${READ_TO_HOST}th byte towards the host."
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo
printf '%-7s %-8s %5s %8s %6s %8s %6s %7s %6s %9s\n' rate job round clean_s ok noisy_s ok resent ratio load
for rate in $RATES; do
  for kind in program read; do
    for round in $(seq "$ROUNDS"); do
      l0=$(load)
      read -r tc vc _ <<< "$(run "$kind" "$rate")"
      if [ "$kind" = program ]; then
        read -r tn vn rn <<< "$(run "$kind" "$rate" --line-noise "$TO_HOST" --line-noise-in "$TO_RECEIVER")"
      else
        read -r tn vn rn <<< "$(run "$kind" "$rate" --line-noise "$READ_TO_HOST")"
      fi
      printf '%-7s %-8s %5s %8s %6s %8s %6s %7s %6s %9s\n' "$rate" "$kind" "$round" "$tc" "$vc" "$tn" "$vn" "$rn" \
        "$(awk -v a="$tc" -v b="$tn" 'BEGIN { printf "%.3f", b / a }')" "$l0-$(load)"
    done
  done
done
echo
echo "clean_s/noisy_s: seconds of varnflashcl's whole run (connection included); ok: the flash (or"
echo "the file read) compared with what it must hold; resent: requests the host sent again in the"
echo "noisy job; ratio: noisy / clean within the round; load: 1-minute load average before and after."
