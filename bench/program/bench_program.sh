#!/usr/bin/env bash
# Programming time of a 1 MiB firmware-like image through varnflashcl against simulated receivers
# in real timing (paced line, flash with datasheet-like times), compared with the physical floor:
# max(time of the bytes on the line, time the flash is busy erasing and programming).
#
#   bench/program/bench_program.sh [--rates "115200 460800 921600"] [--modes "c nc"]
#                                  [--multi RATE|none] [--ports N] [--idle SECONDS|0]
#                                  [--baseline RATE|none]
#
# Single-port runs (one per rate and mode, "c" compressed, "nc" with -nc), the same job once in
# fast timing (what the simulation and the programs cost without line or flash times), then one port
# against N ports at once (default 16) at RATE compressed, then the CPU cost of the N idle
# simulators afterwards. The flash starts holding an older firmware (the image complemented), so
# that every sector the image touches has to be erased; the result is compared with the image.
# KEEP=1 keeps the work folder (simulator traces, console output) for a closer look.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
SIM=$BUILD/varnsim
CL=$BUILD/varnflashcl
IMAGE=$BUILD/bench/program/fw_image.bin
OLD=$BUILD/bench/program/fw_image_old.bin  # every byte of the image complemented
RATES="115200 460800 921600"
MODES="c nc"
MULTI_RATE=921600
NPORTS=16
IDLE=10
BASELINE=921600
while [ $# -gt 0 ]; do
  case $1 in
    --rates) RATES=$2; shift 2 ;;
    --modes) MODES=$2; shift 2 ;;
    --multi) MULTI_RATE=$2; shift 2 ;;
    --ports) NPORTS=$2; shift 2 ;;
    --idle) IDLE=$2; shift 2 ;;
    --baseline) BASELINE=$2; shift 2 ;;
    *) echo "usage: $0 [--rates LIST] [--modes \"c nc\"] [--multi RATE|none] [--ports N] [--idle S] [--baseline RATE|none]" >&2; exit 2 ;;
  esac
done
for f in "$SIM" "$CL" "$IMAGE" "$OLD" "$BUILD/bench_flash_work"; do
  [ -e "$f" ] || { echo "bench_program: $f is missing (run scripts/build)" >&2; exit 1; }
done

# The simulated part: Am29LV320DB (4 MiB, 16-bit bus), 8 KiB boot sectors then 64 KiB sectors.
LAYOUT="8*0x2000+63*0x10000"
CHIP="amd:0x01:0x22F9:0x400000:$LAYOUT"
CHIP_SIZE=$((0x400000))
# Its datasheet-like times as the simulator models them: 10 us per bus word programmed,
# 0.5 s per 64 KiB erased (smaller sectors in proportion).
ERASE_64K_S=0.5

IMAGE_SIZE=$(stat -c %s "$IMAGE")

WORK=$(mktemp -d /tmp/bench_program.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "bench_program: files kept in $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# Old firmware: the image's bytes complemented, the rest of the chip erased.
{ cat "$OLD"; head -c $((CHIP_SIZE - IMAGE_SIZE)) /dev/zero | tr '\000' '\377'; } > "$WORK/old.bin"
{ cat "$IMAGE"; head -c $((CHIP_SIZE - IMAGE_SIZE)) /dev/zero | tr '\000' '\377'; } > "$WORK/new.bin"
# The flash's own work: the sectors that held data and change, the words that are not 0xFFFF
# afterwards (a word of 0xFFFF on an erased sector is not programmed).
read -r ERASE_S PROGRAM_S ERASED_SECTORS PROGRAMMED_WORDS <<< \
  "$("$BUILD/bench_flash_work" "$WORK/old.bin" "$WORK/new.bin" "$LAYOUT" 10 500)"
FLASH_BUSY=$(awk -v e="$ERASE_S" -v p="$PROGRAM_S" 'BEGIN { printf "%.2f", e + p }')

# GNU time gives varnflashcl's CPU time; without it that column shows "-".
TIMER=()
[ -x /usr/bin/time ] && TIMER=(/usr/bin/time -f '%U %S' -o "$WORK/cltime")
load() { cut -d' ' -f1 /proc/loadavg; }
now() { date +%s.%N; }
cpu_s() {  # user + system CPU seconds of a process
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# start_sim PORT [--trace FILE]: starts a simulator for COM<PORT>, waits for its ready line.
start_sim() {
  local port=$1; shift
  local out=$WORK/sim$port.out
  "$SIM" --port-dir "$WORK" --port "$port" --baseband 0x30 --bus 16 --cs "0=$CHIP" \
    --flash-in "$WORK/old.bin" --flash-out "$WORK/flash$port.bin" --timing "$TIMING" "$@" > "$out" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  eval "SIMPID_$port=$pid"
  for _ in $(seq 100); do
    grep -q '^ready' "$out" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench_program: the simulator for COM$port did not start:" >&2
  cat "$out" >&2
  exit 1
}
stop_sim() {  # stop_sim PORT: SIGTERM, then wait until it has written its flash file
  local pid
  pid=$(eval echo "\$SIMPID_$1")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
flash_ok() { cmp -s -n "$IMAGE_SIZE" "$WORK/flash$1.bin" "$IMAGE" && echo ok || echo WRONG; }

# Bytes on the line from a simulator trace: before the host's request for the job's rate (sent
# at 115200) and after it, in each direction; and the time the line was silent both ways in
# gaps of 50 ms or more after the switch.
trace_figures() {  # trace_figures FILE RATE -> "preHost preRecv postHost postRecv silentS"
  awk -v rate="$2" '
    BEGIN { want = sprintf("00 05 00 %02X %02X %02X %02X", int(rate / 16777216) % 256,
                           int(rate / 65536) % 256, int(rate / 256) % 256, rate % 256) }
    $2 == "host>" || $2 == "recv>" {
      if (switched && last != "" && $1 - last >= 0.05) silent += $1 - last
      last = $1
      if ($2 == "host>") {
        if (switched) ph++; else { bh++; win = win " " $3; n = split(win, a, " ")
          if (n > 7) { win = ""; for (i = n - 6; i <= n; i++) win = win " " a[i] }
          if (substr(win, 2) == want) switched = 1 }
      } else if (switched) pr++; else br++
    }
    END { printf "%d %d %d %d %.2f\n", bh, br, ph, pr, silent }' "$1"
}

single_run() {  # single_run RATE MODE: one port, traced; prints one line of the table
  local rate=$1 mode=$2 nc="" rc=0 l0 l1 t0 t1 simcpu wall report ep clcpu bh br ph pr silent wire floor ratio
  [ "$mode" = nc ] && nc=-nc
  start_sim 1 --trace "$WORK/trace.txt"
  l0=$(load)
  t0=$(now)
  echo "- -" > "$WORK/cltime"
  ${TIMER[@]+"${TIMER[@]}"} env VARNFLASH_PORT_DIR="$WORK" "$CL" "$IMAGE" -l 1 -b "$rate" $nc -v > "$WORK/cl.out" 2>&1 || rc=$?
  t1=$(now)
  simcpu=$(cpu_s "$SIMPID_1")
  stop_sim 1
  l1=$(load)
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  report=$(grep -a -o 'programmed in [0-9.]* sec' "$WORK/cl.out" | awk '{ print $3 }')
  ep=$(grep -a -o 'Erase time: [0-9.]* sec, Program time: [0-9.]* sec' "$WORK/cl.out" | awk '{ print $3 "+" $7 }')
  clcpu=$(awk '$1 == "-" { print "-"; next } { printf "%.1f", $1 + $2 }' "$WORK/cltime")
  read -r bh br ph pr silent <<< "$(trace_figures "$WORK/trace.txt" "$rate")"
  read -r wire floor ratio <<< "$(awk -v bh="$bh" -v br="$br" -v ph="$ph" -v pr="$pr" -v r="$rate" \
    -v fb="$FLASH_BUSY" -v w="$wall" 'BEGIN {
      wire = (bh > br ? bh : br) * 10 / 115200 + (ph > pr ? ph : pr) * 10 / r
      floor = wire > fb ? wire : fb
      printf "%.2f %.2f %.3f\n", wire, floor, w / floor }')"
  [ $rc -eq 0 ] || report="FAIL($rc)"
  printf '%-7s %-4s %7s %7s %11s %8s %8s %6s %6s %6s %6s %6s %5s %6s %9s\n' \
    "$rate" "$mode" "$wall" "${report:--}" "${ep:--}" "$((bh + ph))" "$((br + pr))" "$wire" "$floor" \
    "$ratio" "$silent" "$simcpu" "$clcpu" "$(flash_ok 1)" "$l0-$l1"
}

echo "Programming time: $((IMAGE_SIZE / 1024)) KiB firmware-like image ($IMAGE), erase mode,"
echo "simulated $CHIP on a 16-bit bus, chip 0x30, real timing."
echo "Flash busy floor: $FLASH_BUSY s ($ERASED_SECTORS sectors erased, $ERASE_S s at $ERASE_64K_S s per 64 KiB; $PROGRAMMED_WORDS words not 0xFFFF at 10 us, $PROGRAM_S s)."
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo
printf '%-7s %-4s %7s %7s %11s %8s %8s %6s %6s %6s %6s %6s %5s %6s %9s\n' \
  rate mode wall report erase+prog host_B recv_B wire_s floor ratio silent simCPU clCPU flash load
TIMING=real
for rate in $RATES; do
  for mode in $MODES; do single_run "$rate" "$mode"; done
done
if [ "$BASELINE" != none ]; then
  echo "The same job in fast timing (no line pacing, flash operations done after a few polls):"
  TIMING=fast
  single_run "$BASELINE" c
  TIMING=real
fi
echo
echo "wall: seconds of varnflashcl's run; report: its own \"programmed in\" figure; erase+prog: its"
echo "\"Erase time\" and \"Program time\"; host_B/recv_B: bytes on the line each way (simulator trace);"
echo "wire_s: the larger direction at its rate (bytes before the switch to the job's rate at 115200);"
echo "floor: max(wire_s, flash busy); ratio: wall / floor; silent: seconds in gaps >= 50 ms with no byte"
echo "either way after the rate switch; simCPU/clCPU: CPU seconds of the simulator and of varnflashcl;"
echo "load: 1-minute load average before and after."

[ "$MULTI_RATE" = none ] && exit 0
echo
echo "One port against $NPORTS at once, $MULTI_RATE baud, compressed, no trace:"
multi_run() {  # multi_run PORTS: ports 1..PORTS at once; prints one line
  local n=$1 p
  for p in $(seq "$n"); do start_sim "$p"; done
  local l0 t0 t1 rc=0
  l0=$(load)
  t0=$(now)
  echo "- -" > "$WORK/cltime"
  ${TIMER[@]+"${TIMER[@]}"} env VARNFLASH_PORT_DIR="$WORK" "$CL" "$IMAGE" -l "1-$n" -b "$MULTI_RATE" > "$WORK/multi.out" 2>&1 || rc=$?
  t1=$(now)
  local cpu=0 ok=0
  for p in $(seq "$n"); do cpu=$(awk -v a="$cpu" -v b="$(cpu_s "$(eval echo "\$SIMPID_$p")")" 'BEGIN { print a + b }'); done
  if [ "$IDLE" != 0 ] && [ "$n" -gt 1 ]; then
    sleep 1
    local c0=0 c1=0 worst=0 before=() c
    for p in $(seq "$n"); do before[$p]=$(cpu_s "$(eval echo "\$SIMPID_$p")"); done
    local i0 i1
    i0=$(now)
    sleep "$IDLE"
    i1=$(now)
    for p in $(seq "$n"); do
      c=$(awk -v a="${before[$p]}" -v b="$(cpu_s "$(eval echo "\$SIMPID_$p")")" 'BEGIN { print b - a }')
      c1=$(awk -v a="$c1" -v b="$c" 'BEGIN { print a + b }')
      worst=$(awk -v a="$worst" -v b="$c" 'BEGIN { print (b > a ? b : a) }')
    done
    IDLE_LINE=$(awk -v t="$c1" -v w="$worst" -v s="$(awk -v a="$i0" -v b="$i1" 'BEGIN { print b - a }')" -v n="$n" \
      'BEGIN { printf "idle after the job: %d simulators over %.1f s used %.2f s of CPU: %.2f%% of one core each on average, worst %.2f%%", n, s, t, t / s / n * 100, w / s * 100 }')
  fi
  for p in $(seq "$n"); do
    stop_sim "$p"
    [ "$(flash_ok "$p")" = ok ] && ok=$((ok + 1))
  done
  local per
  per=$(grep -a -o 'programmed in [0-9.]* sec' "$WORK/multi.out" | awk '{ print $3 }' | sort -n | sed -n '1p;$p' | paste -sd- -)
  local clcpu
  clcpu=$(awk '$1 == "-" { print "-"; next } { printf "%.1f", $1 + $2 }' "$WORK/cltime")
  printf '%2d port(s): wall %.1f s, per-port reports %s s, exit %d, %d/%d flashes right, simulators %.1f s CPU, varnflashcl %s s CPU, load %s-%s\n' \
    "$n" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "${per:--}" "$rc" "$ok" "$n" "$cpu" "$clcpu" "$l0" "$(load)"
  PIDS=()
}
IDLE_LINE=""
multi_run 1
multi_run "$NPORTS"
[ -n "$IDLE_LINE" ] && echo "$IDLE_LINE"
exit 0
