#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR. Installs the build into a temporary prefix, checks that
# `man -l` renders both manual pages, programs a simulated receiver with the installed
# programs only (the chip list found under share/), and makes the Debian package.
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/varn-install-XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/varnflashcl bin/varnsim share/varnflash/chiplist.txt share/man/man1/varnflashcl.1 \
         share/man/man1/varnsim.1 share/bash-completion/completions/varnflashcl \
         share/doc/varnflash/examples/99-varnflash.rules; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
[ -e "$prefix/bin/chiplist.txt" ] && fail "a chip list beside the installed program"

# The manual pages render without a warning and hold their sections.
for page in varnflashcl varnsim; do
  MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1" >"$work/$page.txt" 2>"$work/$page.err"
  [ -s "$work/$page.err" ] && fail "man -l $page.1: $(cat "$work/$page.err")"
  for section in NAME SYNOPSIS OPTIONS "EXIT STATUS" EXAMPLES; do
    grep -q "^$section" "$work/$page.txt" || fail "$page.1 has no $section"
  done
done
grep -q -- "-mrt N" "$work/varnflashcl.txt" || fail "varnflashcl.1 does not describe -mrt"
bash -n "$prefix/share/bash-completion/completions/varnflashcl" || fail "bash completion does not parse"

# A job from the prefix: the installed simulator on COM1, the installed programmer with the
# installed chip list, its result file in VARNFLASH_RESULT_DIR.
mkdir "$work/line" "$work/results"
"$prefix/bin/varnsim" --port-dir "$work/line" --port 1 --baseband 0x20 \
  --cs "0=amd:0x01:0x2249:0x200000:1*0x4000+2*0x2000+1*0x8000+31*0x10000" \
  --flash-out "$work/flash.bin" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^ready COM1' "$work/sim.out" && break; sleep 0.1; done
grep -q '^ready COM1' "$work/sim.out" || fail "varnsim did not start: $(cat "$work/sim.out")"
printf 'S00600004844521B\nS1070100A1B2C3D40D\nS9030000FC\n' >"$work/image.s19"
(cd "$work" && VARNFLASH_PORT_DIR="$work/line" VARNFLASH_RESULT_DIR="$work/results" PATH="$prefix/bin:/usr/bin:/bin" \
   varnflashcl image.s19 -l 1 -b 57600 -sr >"$work/job.out") || fail "the job failed: $(cat "$work/job.out")"
grep -q "Flash successfully programmed" "$work/job.out" || fail "no success line: $(cat "$work/job.out")"
[ "$(cat "$work/results/RESCOM1")" = $'PASS\r' ] || fail "RESCOM1 does not say PASS"
kill "$sim_pid"; wait "$sim_pid" || true; sim_pid=
[ "$(od -An -tx1 -j 0x100 -N 4 "$work/flash.bin" | tr -d ' \n')" = a1b2c3d4 ] || fail "the flash does not hold the image"

# The Debian package holds the same files under /usr.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.out" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.out")"
deb=$(ls "$work"/package/*.deb)
dpkg-deb -c "$deb" >"$work/contents"
for f in ./usr/bin/varnflashcl ./usr/bin/varnsim ./usr/share/varnflash/chiplist.txt \
         ./usr/share/man/man1/varnflashcl.1 ./usr/share/man/man1/varnsim.1; do
  grep -q " $f\$" "$work/contents" || fail "$f not in the package"
done
dpkg-deb -f "$deb" Depends | grep -q libunicorn || fail "the package does not depend on libunicorn"
echo "install test passed"
