#!/usr/bin/env bash
# The programming phase and a read through a simulated USB adapter's latency timer
# (bench_latency.py; its arguments pass through).
exec python3 "$(dirname "$0")/bench_latency.py" "$@"
