#!/usr/bin/env bash
# Telnet transport: netcat transfers of 64 MiB against plain nc, per-command
# time against a minimal client, peak memory of a transfer (needs root).
set -euo pipefail
"${BUILD:-build/bench}/bench/bench_telnet"
