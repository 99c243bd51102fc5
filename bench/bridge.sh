#!/usr/bin/env bash
# The kit's bridge in both doors, and the desktop window against a bare
# WebKitGTK window showing the same static page, under Xvfb. Medians of RUNS.
#   ratio roundtrip_*   1 ms goal / measured round trip   (above 1: under the goal)
#   ratio events_*      events per second / 10,000 goal
#   ratio first_paint   bare window's first paint / ours  (above 1: we paint sooner)
#   ratio tree_rss      bare window's resident memory / ours
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/bench}
RUNS=${RUNS:-5}
bare="$BUILD/bench/bridge_bare_window"
# The peer is built here: it needs GTK headers that the bench targets do not carry.
g++ -std=c++20 -O2 -I. bench/bridge_bare_window.cpp -o "$bare" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)

out=$(mktemp)
trap 'rm -f "$out"' EXIT
export XDG_DATA_HOME=$(mktemp -d) XDG_CACHE_HOME=$(mktemp -d)
for ((i = 0; i < RUNS; i++)); do
  "$BUILD/bench/bench_bridge" serve >>"$out"
  xvfb-run -a -s '-screen 0 1024x768x24' "$BUILD/bench/bench_bridge" window >>"$out"
  xvfb-run -a -s '-screen 0 1024x768x24' "$bare" >>"$out"
done
median() { grep "^$1 " "$out" | awk '{print $2}' | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
for name in serve_roundtrip_us serve_events_per_s window_roundtrip_us window_events_per_s \
            window_first_paint_ms bare_first_paint_ms window_tree_rss_mib bare_tree_rss_mib; do
  printf '%s %s\n' "$name" "$(median "$name")"
done
awk -v s="$(median serve_roundtrip_us)" -v w="$(median window_roundtrip_us)" \
    -v se="$(median serve_events_per_s)" -v we="$(median window_events_per_s)" \
    -v wp="$(median window_first_paint_ms)" -v bp="$(median bare_first_paint_ms)" \
    -v wr="$(median window_tree_rss_mib)" -v br="$(median bare_tree_rss_mib)" 'BEGIN {
  printf "ratio roundtrip_serve %.2f\n", 1000 / s
  printf "ratio roundtrip_window %.2f\n", 1000 / w
  printf "ratio events_serve %.2f\n", se / 10000
  printf "ratio events_window %.2f\n", we / 10000
  printf "ratio first_paint %.2f\n", bp / wp
  printf "ratio tree_rss %.2f\n", br / wr
}'
