#!/usr/bin/env bash
# "build_image" of a 32 MiB image from three parts against cat + sync of the
# same parts (the step flushes its file too), and "binary_patch" of a 32 MiB
# file against dd of it; best of REPS runs each, files hot in the page cache.
#   ratio build_image_vs_cat          our MiB/s / cat + sync's
#   ratio binary_patch_vs_dd          our MiB/s / dd's
#   ratio build_image_rss_budget      largest part / our peak resident size
#   ratio binary_patch_rss_budget     twice the file / our peak resident size
# (above 1: faster, or within the memory budget).
set -euo pipefail
BUILD=${BUILD:-build/bench}
REPS=${REPS:-5}
bin="$BUILD/bench/bench_build"
dir=$(mktemp -d "${TMPDIR:-/tmp}/rq-bench-build-XXXXXX")
trap 'rm -rf "$dir"' EXIT

"$bin" make "$dir"

# Best wall time of REPS runs of a command, in seconds.
best_of() {
  local best=""
  for _ in $(seq "$REPS"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@"
    t1=$(date +%s%N)
    local t=$((t1 - t0))
    if [[ -z "$best" || $t -lt $best ]]; then best=$t; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.6f", ns / 1e9 }'
}

peer_cat() { cat "$dir/kernel.bin" "$dir/rootfs.bin" "$dir/config.bin" >"$dir/peer.img" && sync "$dir/peer.img"; }
peer_dd() { dd if="$dir/patch.bin" of="$dir/peer.bin" bs=1M status=none; }

out=$("$bin" build "$dir" "$REPS"; "$bin" patch "$dir" "$REPS")
echo "$out"
cat_s=$(best_of peer_cat)
dd_s=$(best_of peer_dd)
awk -v c="$cat_s" -v d="$dd_s" 'BEGIN { printf "cat_mib_s %.1f\ndd_mib_s %.1f\n", 32 / c, 32 / d }'

get() { awk -v k="$1" '$1 == k { print $2 }' <<<"$out"; }
awk -v ours="$(get build_image_mib_s)" -v s="$cat_s" 'BEGIN { printf "ratio build_image_vs_cat %.2f\n", ours / (32 / s) }'
awk -v ours="$(get binary_patch_mib_s)" -v s="$dd_s" 'BEGIN { printf "ratio binary_patch_vs_dd %.2f\n", ours / (32 / s) }'
awk -v p="$(get build_image_peak_kib)" -v l="$(get build_image_limit_kib)" \
  'BEGIN { printf "ratio build_image_rss_budget %.2f\n", l / p }'
awk -v p="$(get binary_patch_peak_kib)" -v l="$(get binary_patch_limit_kib)" \
  'BEGIN { printf "ratio binary_patch_rss_budget %.2f\n", l / p }'
