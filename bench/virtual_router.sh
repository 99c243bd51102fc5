#!/usr/bin/env bash
# Virtual router: start, reboot (no delay, including the half second the
# device's init waits before it ends every process) and stop (needs root).
set -euo pipefail
"${BUILD:-build/bench}/bench/bench_virtual_router"
