#!/usr/bin/env bash
# Profile parsing against nlohmann::json::parse of the same text.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/bench}
"$BUILD/bench/bench_parse" "$@"
