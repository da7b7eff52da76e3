#!/usr/bin/env python3
"""Programming phase and flash read through a simulated USB adapter's latency timer.

  bench/latency/bench_latency.py [--latencies 0,1,16] [--rate 921600] [--kib 512]

For each latency, a blank Am29LV320DB on chip 0x30 (real timing) is programmed with a
firmware-like image of KIB KiB (half ARM-code-like bytes, the rest of each 4 KiB page 0xFF
padding), then the same range is read back. The times come from varnflashcl's -v log,
stamped as its lines arrive:
  programming phase: the first block request to the last CRC request;
  read: the first upload request to the reply of the last one.
Floors: programming, max(bytes the host sends in the phase x 10 / rate, 10 us for every
16-bit word that is not 0xFFFF: the chip starts blank, so no sector needs erasing); read,
the upload replies' bytes x 10 / rate. The last column counts the repairs of both runs (lines
"Sending request(s) ... again": after a NAK, a spoilt or a missing reply).
"""
import argparse, os, re, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
SIM, CL = os.path.join(BUILD, "varnsim"), os.path.join(BUILD, "varnflashcl")
CHIP = "amd:0x01:0x22F9:0x400000:8*0x2000+63*0x10000"
WORD_S = 10e-6
FRAME = re.compile(r"Sending:((?: [0-9a-f]{2})+)")


def image(kib):
    out = bytearray()
    seed = 12345
    for page in range(kib // 4):
        for i in range(2048):  # code-like half: repeated words with variation
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            out.append((seed >> 16) & 0xFF if i % 4 else 0xE5)
        out += b"\xff" * 2048
    return bytes(out)


def run_logged(args, env):
    """Runs varnflashcl; returns (exit code, [(seconds, line)]) for the lines kept."""
    p = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    t0, lines = time.monotonic(), []
    for raw in p.stdout:
        line = raw.decode("latin-1").rstrip("\r\n")
        lines.append((time.monotonic() - t0, line))
    return p.wait(), lines


def frames(lines):
    for t, line in lines:
        m = FRAME.search(line)
        if m:
            b = m.group(1).split()
            yield t, b


def repaired(lines):
    """Requests sent again (a NAK, a spoilt or missing reply) in a run."""
    return sum(1 for t, line in lines if re.search(r"Sending requests? \d+ (to \d+ )?again", line))


def program_phase(lines):
    sent = list(frames(lines))
    first = next(i for i, (t, b) in enumerate(sent) if len(b) > 4 and int(b[3], 16) in (30, 42, 90, 82, 84, 86))
    last = max(i for i, (t, b) in enumerate(sent) if len(b) > 4 and int(b[3], 16) == 34)
    hostBytes = sum(len(b) for t, b in sent[first:last + 1])
    return sent[last][0] - sent[first][0], hostBytes


def read_phase(lines, blocks):
    sent = list(frames(lines))
    first = next(t for t, b in sent if len(b) > 4 and int(b[3], 16) == 32)
    replies = [t for t, line in lines if line.endswith("Checksum OK")]
    # the upload replies are the last `blocks` whole frames before the end of the session
    end = next(t for t, b in sent if len(b) > 4 and int(b[3], 16) == 46)
    last = max(t for t in replies if t <= end)
    return last - first


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--latencies", default="0,1,16")
    ap.add_argument("--rate", type=int, default=921600)
    ap.add_argument("--kib", type=int, default=512)
    a = ap.parse_args()
    img = image(a.kib)
    words = sum(1 for i in range(0, len(img), 2) if img[i:i + 2] != b"\xff\xff")
    flashS = words * WORD_S
    readBytes = (a.kib) * (2 + 1 + 4 + 1024 + 1)
    readFloor = readBytes * 10 / a.rate
    print(f"{a.kib} KiB image, {words} words not 0xFFFF: flash floor {flashS:.2f} s; "
          f"read floor {readFloor:.2f} s ({readBytes} bytes of upload replies); rate {a.rate}")
    print(f"load average before: {open('/proc/loadavg').read().split()[0]}")
    print(f"{'latency':>7} {'prog_s':>7} {'host_B':>8} {'floor':>6} {'ratio':>6} {'read_s':>7} {'ratio':>6} {'load':>5}"
          f" {'repairs':>7}")
    for lat in [int(x) for x in a.latencies.split(",")]:
        with tempfile.TemporaryDirectory(prefix="bench_latency.") as d:
            with open(os.path.join(d, "image.bin"), "wb") as f:
                f.write(img)
            sim = subprocess.Popen([SIM, "--port-dir", d, "--port", "1", "--baseband", "0x30", "--bus", "16",
                                    "--cs", "0=" + CHIP, "--timing", "real", "--adapter-latency", str(lat)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                sim.stdout.readline()
                env = dict(os.environ, VARNFLASH_PORT_DIR=d)
                rc, lines = run_logged([CL, os.path.join(d, "image.bin"), "-l", "1", "-b", str(a.rate), "-v"], env)
                if rc != 0:
                    print(f"{lat:>7} programming failed:\n" + "\n".join(l for t, l in lines[-20:]))
                    continue
                repairs = repaired(lines)
                prog, hostBytes = program_phase(lines)
                floor = max(hostBytes * 10 / a.rate, flashS)
                rc, lines = run_logged([CL, os.path.join(d, "read.bin"), "-r", "-f", "0", "-t", hex(a.kib * 1024 - 1),
                                        "-l", "1", "-b", str(a.rate), "-v"], env)
                ok = rc == 0 and open(os.path.join(d, "read.bin"), "rb").read() == img
                read = read_phase(lines, a.kib) if rc == 0 else float("nan")
                repairs += repaired(lines)
                print(f"{lat:>7} {prog:7.2f} {hostBytes:8d} {floor:6.2f} {prog / floor:6.3f} {read:7.2f} "
                      f"{read / readFloor:6.3f} {open('/proc/loadavg').read().split()[0]:>5} {repairs:>7}"
                      + ("" if ok else "  READ WRONG"))
            finally:
                sim.terminate()
                sim.wait()


if __name__ == "__main__":
    main()
