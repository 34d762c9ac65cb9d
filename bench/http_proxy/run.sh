#!/usr/bin/env bash
# lib/http's reverse proxy against nginx's proxy_pass, both in front of the same nginx upstream
# that answers "return 200", in one run:
#   - wrk -t4 -c64 and wrk -t8 -c1000: req/s of each, the ratio, and CPU time per request of each
#     proxy process (the upstream runs in its own nginx, so it counts for neither);
#   - the kivo proxy's thread count and RSS with 10,000 idle keep-alive connections open.
# The load average is printed beside every figure: on a busy machine the figures are not results.
#   bench/http_proxy/run.sh [seconds per round, default 10] [rounds, default 3] [idle connections, default 10000]
# KIVO_BENCH_CONNS="64" limits the wrk rounds to those connection counts.
# KIVO_BENCH_MODE=capture puts request capture (ring of 2048) in front of kivo's proxy with one
# `curl -N` watcher on the store's feed, and adds RSS with the ring full; KIVO_BENCH_WATCHER=0
# leaves the watcher out (capture alone).
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-3}
idle=${3:-10000}

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
. bench/lib/nginx.sh

# KIVO_BENCH_BIN names an already built driver; otherwise a release build makes one.
release_build http_proxy_bench
bin=${KIVO_BENCH_BIN:-build/bench-release/bench/http_proxy/http_proxy_bench}

# Two nginx instances: the upstream, and nginx as the proxy under test.
start_nginx_pair 1024

ulimit -n "$(ulimit -Hn)"
mkfifo "$tmp/in"
mode=${KIVO_BENCH_MODE:-plain}
extra=()
[ "$mode" = capture ] && extra=(capture)
"$bin" 127.0.0.1:0 "http://127.0.0.1:$up_port" "${extra[@]}" <"$tmp/in" >"$tmp/kivo.addr" 2>"$tmp/kivo.log" &
kivo_pid=$!
pids+=($kivo_pid)
exec 3>"$tmp/in"
for _ in $(seq 50); do
  [ -s "$tmp/kivo.addr" ] && curl -sf "http://127.0.0.1:$ngx_port/" >/dev/null && break
  sleep 0.1
done
kivo_addr=$(head -1 "$tmp/kivo.addr")
if [ "$mode" = capture ] && [ "${KIVO_BENCH_WATCHER:-1}" != 0 ]; then
  feed_addr=$(sed -n 2p "$tmp/kivo.addr")
  curl -sN "http://$feed_addr/v1/watch" >"$tmp/feed.out" &
  pids+=($!)
fi
[ "$(curl -sf "http://$kivo_addr/")" = "hello from upstream" ] || { echo "kivo proxy does not answer" >&2; exit 1; }


# Prints "<req/s> <requests> <cpu µs per request>" for one wrk run against $1 with $2 connections.
run() {
  local url=$1 conns=$2 threads=$3 dur=$4 stats=$5 t0 t1 out
  t0=$(ticks $($stats))
  out=$(wrk -t"$threads" -c"$conns" -d"${dur}s" "$url")
  t1=$(ticks $($stats))
  echo "$out" | awk -v d=$((t1 - t0)) -v hz="$hz" '
    /requests in/ { n = $1 }
    /Requests\/sec/ { r = $2 }
    END { printf "%s %s %.1f\n", r, n, (n > 0 ? d * 1e6 / hz / n : 0) }'
}
kivo_stats() { echo /proc/"$kivo_pid"/stat; }

for c in ${KIVO_BENCH_CONNS:-64 1000}; do
  t=4
  [ "$c" -ge 1000 ] && t=8
  run "http://127.0.0.1:$ngx_port/" "$c" "$t" 2 ngx_stats >/dev/null
  run "http://$kivo_addr/" "$c" "$t" 2 kivo_stats >/dev/null
  ns=() ks=()
  for r in $(seq "$rounds"); do
    read -r nr nn nc <<<"$(run "http://127.0.0.1:$ngx_port/" "$c" "$t" "$secs" ngx_stats)"
    nl=$(load)
    read -r kr kn kc <<<"$(run "http://$kivo_addr/" "$c" "$t" "$secs" kivo_stats)"
    kl=$(load)
    printf -- '-c%-4s round %d: nginx proxy_pass %s req/s (%s µs CPU/req, load %s) | kivo proxy %s req/s (%s µs CPU/req, load %s)\n' \
      "$c" "$r" "$nr" "$nc" "$nl" "$kr" "$kc" "$kl"
    ns+=("$nr") ks+=("$kr")
  done
  paste <(printf '%s\n' "${ns[@]}") <(printf '%s\n' "${ks[@]}") | awk -v c="$c" -v l="$(load)" '
    { n += $1; k += $2; i++ }
    END { printf "-c%-4s mean: nginx %.0f req/s, kivo %.0f req/s, ratio kivo/nginx %.3fx (goal >= 1.0x), load %s\n", c, n / i, k / i, k / n, l }'
done

if [ "$mode" = capture ]; then
  printf 'kivo RSS with the ring full: %s kB; feed frames received: %s; load %s\n' \
    "$(awk '/VmRSS/ {print $2}' "/proc/$kivo_pid/status")" "$(grep -c '^event: request' "$tmp/feed.out" 2>/dev/null || true)" "$(load)"
fi

# Idle keep-alive connections: each sends one request, reads its answer and stays open.
status() { awk -v k="$1" '$1 == k":" { print $2 }' /proc/"$kivo_pid"/status; }
rss0=$(status VmRSS)
thr0=$(status Threads)
mkfifo "$tmp/idle_in"
/usr/bin/python3 - "$kivo_addr" "$idle" <"$tmp/idle_in" >"$tmp/idle.out" <<'PY' &
import resource, socket, sys
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
host, port = sys.argv[1].rsplit(':', 1)
conns = []
for _ in range(int(sys.argv[2])):
    s = socket.create_connection((host, int(port)))
    s.sendall(b'GET / HTTP/1.1\r\nHost: bench\r\n\r\n')
    conns.append(s)
ok = 0
for s in conns:
    data = b''
    while not data.endswith(b'hello from upstream\n'):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    ok += data.startswith(b'HTTP/1.1 200')
print(ok, flush=True)
sys.stdin.read()
PY
idle_pid=$!
pids+=($idle_pid)
exec 4>"$tmp/idle_in"
for _ in $(seq 600); do [ -s "$tmp/idle.out" ] && break; sleep 0.1; done
answered=$(cat "$tmp/idle.out")
sleep 1
rss1=$(status VmRSS)
thr1=$(status Threads)
cores=$(nproc)
printf 'idle: %s of %s connections answered and held open; kivo proxy threads %s (before %s; goal <= 2 x %s cores = %s), load %s\n' \
  "$answered" "$idle" "$thr1" "$thr0" "$cores" $((2 * cores)) "$(load)"
awk -v a="$rss0" -v b="$rss1" -v n="$idle" -v l="$(load)" 'BEGIN {
  printf "idle: kivo proxy RSS %d KiB before, %d KiB with them open: %.2f KiB per idle connection (goal <= 64 KiB), load %s\n", a, b, (b - a) / n, l }'
exec 4>&-
# Requests wrk abandons when a round ends are logged by the proxy as canceled; anything else is news.
other=$(grep -vc 'context canceled' "$tmp/kivo.log" || true)
printf 'kivo proxy log: %s canceled exchanges (rounds ending), %s other lines\n' "$(grep -c 'context canceled' "$tmp/kivo.log" || true)" "$other"
[ "$other" = 0 ] || grep -v 'context canceled' "$tmp/kivo.log" | head -5
