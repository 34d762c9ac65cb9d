#!/usr/bin/env bash
# The traffic policy's cost beside the proxy it sits in front of, in one run:
#   - ns (wall and CPU) per ProcessRequest on one thread: ten rules, every one evaluated, none applies,
#     a request with 15 headers;
#   - CPU per request of lib/http's reverse proxy (bench/http_proxy, wrk -c64, nginx "return 200"
#     upstream): the driver's utime+stime over the requests it served.
# Goal: the policy costs at most 5 % of the proxy's CPU per request. Load average beside each figure.
#   bench/policy/run.sh [iterations, default 200000] [seconds per wrk round, default 10]
set -euo pipefail
cd "$(dirname "$0")/../.."
iters=${1:-200000}
secs=${2:-10}
build=build/bench-release
export CCACHE_BASEDIR="$PWD"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target policy_bench http_proxy_bench >/dev/null

load() { cut -d' ' -f1-3 /proc/loadavg; }
pol=$("$build/bench/policy/policy_bench" "$iters")
echo "policy: $pol, load $(load)"
policy_cpu=$(echo "$pol" | awk '{ for (i = 1; i < NF; i++) if ($(i+1) == "ns" && $(i+2) == "CPU") print $i }')

out=$(KIVO_BENCH_BIN="$build/bench/http_proxy/http_proxy_bench" KIVO_BENCH_CONNS=64 \
  bench/http_proxy/run.sh "$secs" 1 1 | grep -- '-c64 *round')
echo "proxy: $out"
proxy_us=$(echo "$out" | sed -n 's/.*kivo proxy [0-9.]* req\/s (\([0-9.]*\) µs CPU\/req.*/\1/p')
awk -v p="$policy_cpu" -v x="$proxy_us" -v l="$(load)" 'BEGIN {
  printf "policy CPU per request %.0f ns = %.2f %% of the proxy CPU per request %.1f µs (goal <= 5 %%), load %s\n",
    p, 100 * p / (x * 1000), x, l }'
