#!/usr/bin/env bash
# CPU time of the watch cycle of `kivo detect` (the same look `kivo run` takes once a second) at a
# pre-fork server: one listening socket held by the server and its CHILDREN children (default 200),
# beside `ss -Htlnp` listing the same listeners. kivo's CPU time is sampled from /proc between the
# 5th and the (5+CYCLES)th second of its wait (default 20 cycles) and divided by the cycles; ss is
# run CYCLES times (a cycle is a 1 s sleep and then the look, so its CPU time is worked out from
# the CPU time per wall second). Prints the CPU time per cycle and per listing, their ratio, and the load average.
#   bench/run_watch/run.sh [CHILDREN] [CYCLES]
set -euo pipefail
cd "$(dirname "$0")/../.."
children=${1:-200}
cycles=${2:-20}
. bench/lib/nginx.sh  # release_build
release_build kivo
bin=${KIVO_BENCH_BIN:-build/bench-release/cmd/kivo/kivo}
tmp=$(mktemp -d)
kivo_pid=
cleanup() {
  [ -n "$kivo_pid" ] && kill "$kivo_pid" 2>/dev/null && wait "$kivo_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

cat >"$tmp/prefork.py" <<'PY'
import os, signal, socket, sys, time
n, ready = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(128)
kids = []
for _ in range(n):
    pid = os.fork()
    if pid == 0:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        while True:
            time.sleep(1000)
    kids.append(pid)
open(ready, "w").write(str(s.getsockname()[1]))
signal.sigwait([signal.SIGTERM])
for k in kids:
    os.kill(k, signal.SIGTERM)
PY

ticks=$(getconf CLK_TCK)
cpu() {  # utime + stime of a pid, in seconds
  awk -v t="$ticks" '{ sub(/.*\) /, ""); split($0, f, " "); printf "%.3f", (f[12] + f[13]) / t }' "/proc/$1/stat"
}

export KIVO_ANALYTICS_ADDR="http://127.0.0.1:9" KIVO_ADDR="http://127.0.0.1:9"
echo "watch cycle at a pre-fork server of $children children, $cycles cycles; load average before: $(cat /proc/loadavg)"
"$bin" detect --seconds $((cycles + 600)) -- /usr/bin/python3 "$tmp/prefork.py" "$children" "$tmp/ready" \
  >"$tmp/kivo.out" 2>&1 &
kivo_pid=$!
for _ in $(seq 600); do [ -s "$tmp/ready" ] && break; sleep 0.1; done
[ -s "$tmp/ready" ] || { echo "the server did not start"; cat "$tmp/kivo.out"; exit 1; }
sleep 5
[ -e "/proc/$kivo_pid/stat" ] || { echo "kivo ended early"; cat "$tmp/kivo.out"; exit 1; }
load=$(cut -d' ' -f1-3 /proc/loadavg)
c0=$(cpu "$kivo_pid"); t0=$(date +%s.%N)
sleep "$cycles"
c1=$(cpu "$kivo_pid"); t1=$(date +%s.%N)
grep -q "Found port: $(cat "$tmp/ready")" "$tmp/kivo.out" || { echo "kivo did not find the port"; cat "$tmp/kivo.out"; exit 1; }
listed=$(ss -Htlnp "sport = :$(cat "$tmp/ready")" | grep -o 'pid=' | wc -l)
/usr/bin/time -f "%U %S" -o "$tmp/ss.time" sh -c "for i in \$(seq $cycles); do ss -Htlnp >/dev/null; done"
read -r su ss_ <"$tmp/ss.time"
awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v n="$cycles" -v su="$su" -v ss="$ss_" -v load="$load" \
    -v listed="$listed" 'BEGIN {
  # A cycle is a 1 s sleep and then its work: CPU per wall second r = w / (1 + w) for w per cycle.
  r = (c1 - c0) / (t1 - t0); k = r / (1 - r); s = (su + ss) / n
  printf "kivo watch cycle   %7.4f s CPU per cycle (%.4f s per wall second, %.1f s sampled)  (load %s)\n", k, r, t1 - t0, load
  printf "ss -Htlnp listing  %7.4f s CPU per listing (%d processes hold the socket)\n", s, listed
  printf "ratio              %7.2f (goal: at most 2)\n", (s > 0 ? k / s : 0) }'
echo "load average after: $(cat /proc/loadavg)"
