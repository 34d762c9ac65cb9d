#!/usr/bin/env bash
# Output throughput of `kivo monitor exec` against `tee` writing the same bytes to a file, same run.
# Both copy 1 GiB from a pipe to their standard output (a file) and to a second file: tee to its
# file argument, monitor exec to its log file. The stand-in service (tests/fakes/service.py)
# answers the reports; its monitoring endpoint is a real HTTP peer on loopback.
#  - "stream": the closing report carries no event id, so no log is uploaded (pure copying);
#  - "stream+upload": the closing report carries one, so the last 100,000,000 bytes are uploaded.
# Prints wall time, rate, CPU time per GiB and peak RSS, each with the load average.
#   bench/monitor_exec/run.sh [GiB, default 1]
set -euo pipefail
cd "$(dirname "$0")/../.."
gib=${1:-1}
bytes=$((gib * 1073741824))
. bench/lib/nginx.sh  # release_build
release_build kivo
bin=${KIVO_BENCH_BIN:-build/bench-release/cmd/kivo/kivo}
tmp=$(mktemp -d)
svc_pid=
cleanup() {
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
py=/usr/bin/python3

# The stand-in runs until its standard input closes: keep a FIFO open for it.
mkfifo "$tmp/svc.in"
$py tests/fakes/service.py <"$tmp/svc.in" >"$tmp/svc.out" 2>&1 &
svc_pid=$!
exec 3>"$tmp/svc.in"
for _ in $(seq 100); do grep -q '^PORT ' "$tmp/svc.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^PORT /{print $2}' "$tmp/svc.out")
url="http://127.0.0.1:$port"
curl -s -X POST "$url/_fake/script" -d "{\"method\":\"POST\",\"path\":\"/v1/monitors/B/logs/presign\",\"replies\":[{\"status\":200,\"body\":{\"url\":\"$url/upload/log\"}}]}"

measure() {  # label, command...: runs it under /usr/bin/time with stdout to a file
  local label=$1
  shift
  local load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  /usr/bin/time -f "%e %U %S %M" -o "$tmp/time" "$@" >"$tmp/out.bin" 2>"$tmp/err.txt" </dev/null
  read -r wall user sys rss <"$tmp/time"
  local size
  size=$(stat -c %s "$tmp/out.bin")
  [ "$size" -eq "$bytes" ] || { echo "$label: wrote $size bytes, expected $bytes"; cat "$tmp/err.txt"; exit 1; }
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v b="$bytes" -v load="$load" 'BEGIN {
    g = b / 1073741824
    printf "%-22s %6.2f s  %7.1f MiB/s  cpu %5.2f s/GiB  peak RSS %7.1f MiB  (load %s)\n",
      l, w, b / 1048576 / w, (u + s) / g, r / 1024, load }'
  rm -f "$tmp/out.bin"
}

gen="head -c $bytes /dev/zero"
export TMPDIR="$tmp" KIVO_ADDR="$url" KIVO_MONITOR_ADDR="$url/ping" KIVO_ANALYTICS_ADDR="http://127.0.0.1:9"
echo "monitor exec vs tee, $gib GiB; load average before: $(cat /proc/loadavg)"
measure "tee" sh -c "$gen | tee $tmp/tee.log"
rm -f "$tmp/tee.log"
# Scripted report answers without event id: nothing is uploaded.
curl -s -X POST "$url/_fake/script" -d '{"method":"GET","path":"/ping/A","replies":[{"status":200},{"status":200}]}'
measure "monitor exec (stream)" "$bin" monitor exec A -- "$gen"
measure "monitor exec (+upload)" "$bin" monitor exec B -- "$gen"
uploaded=$(curl -s "$url/_fake/requests" | $py -c 'import json,sys; print([len(r["body"]) for r in json.load(sys.stdin) if r["target"].startswith("/upload/")])')
echo "upload body sizes: $uploaded"
echo "load average after: $(cat /proc/loadavg)"
