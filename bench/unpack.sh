#!/usr/bin/env bash
# Data-archive unpacking against bsdtar -x (same libarchive) and 7z x.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/bench}
"$BUILD/bench/bench_unpack"
