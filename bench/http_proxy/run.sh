#!/usr/bin/env bash
# lib/http's reverse proxy against nginx's proxy_pass, both in front of the same nginx upstream
# that answers "return 200", in one run, in four modes, each beside its goal:
#   plain            the proxy alone, wrk -t4 -c64 and wrk -t8 -c1000          (goal >= 1.0x nginx)
#   capture          request capture (ring of 2048) in front of it, no watcher  (goal >= 0.95x)
#   capture+watcher  the same with one `curl -N` watcher on the store's feed    (goal >= 0.8x)
#   chain            the http command's whole chain with capture (bench/http_chain's driver and
#                    requests), no watcher                                      (goal >= 0.9x)
# Each figure is req/s, the ratio to nginx measured in the same round, and CPU time per request of
# each proxy process (the upstream runs in its own nginx, so it counts for neither), with the load
# average beside it: on a busy machine the figures are not results.
# Then, on the capture driver before its rounds: memory with the store filled again and again by
# pages of 20 to 400 KB and small answers (RSS against the body bytes held; goal RSS <= idle +
# 1.25 x held), and after a reset (goal: back within 0.05 x the bytes held of idle); and on the
# plain driver: thread count and RSS with 10,000 idle keep-alive connections open.
#   bench/http_proxy/run.sh [seconds per round, default 10] [rounds, default 3] [idle connections, default 10000]
# KIVO_BENCH_MODES="plain capture" limits the modes; KIVO_BENCH_CONNS="64" the plain mode's
# connection counts.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-3}
idle=${3:-10000}

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
. bench/lib/nginx.sh

modes=${KIVO_BENCH_MODES:-plain capture capture+watcher chain}
# KIVO_BENCH_BIN / KIVO_BENCH_CHAIN_BIN name already built drivers; otherwise a release build makes them.
release_build http_proxy_bench
bin=${KIVO_BENCH_BIN:-build/bench-release/bench/http_proxy/http_proxy_bench}
chain_bin=${KIVO_BENCH_CHAIN_BIN:-build/bench-release/bench/http_chain/http_chain_bench}
if [[ " $modes " == *" chain "* ]] && [ -z "${KIVO_BENCH_CHAIN_BIN:-}" ]; then
  (unset KIVO_BENCH_BIN; release_build http_chain_bench)
fi

# Text pages of 20 to 400 KB for the memory rounds (bench/http_proxy/mix.lua asks for them mixed).
mkdir -p "$tmp/www"
for k in 20 70 150 200 400; do
  head -c $((k * 768)) /dev/urandom | base64 -w 100 >"$tmp/www/p$k.html"
  truncate -s $((k * 1024)) "$tmp/www/p$k.html"
done
chmod -R a+rX "$tmp/www"
start_nginx_pair 1024 "$tmp/www"
ulimit -n "$(ulimit -Hn)"

chain_hdrs=(-H "X-Token: bench-key-0123456789" -H "Authorization: Basic $(printf 'bench:pass:word' | base64)"
            -H "User-Agent: wrk-bench")

# Starts a driver that prints its address (and a feed address) and serves until its stdin closes.
# Sets drv_pid, drv_fd, drv_addr, feed_addr.
start_driver() {  # label, lines it prints, command...
  local label=$1 lines=$2
  shift 2
  mkfifo "$tmp/$label.in"
  "$@" <"$tmp/$label.in" >"$tmp/$label.addr" 2>"$tmp/$label.log" &
  drv_pid=$!
  pids+=("$drv_pid")
  exec {drv_fd}>"$tmp/$label.in"
  for _ in $(seq 100); do
    [ "$(wc -l <"$tmp/$label.addr")" -ge "$lines" ] && break
    sleep 0.1
  done
  drv_addr=$(sed -n 1p "$tmp/$label.addr")
  feed_addr=$(sed -n 2p "$tmp/$label.addr")
  [ -n "$drv_addr" ] || { echo "$label driver did not start" >&2; cat "$tmp/$label.log" >&2; exit 1; }
}
stop_driver() {
  exec {drv_fd}>&-
  wait "$drv_pid" 2>/dev/null || true
  # Requests wrk abandons when a round ends are logged by the proxy as canceled; anything else is news.
  local other
  other=$(grep -vc 'context canceled' "$tmp/$1.log" || true)
  [ "$other" = 0 ] || { echo "$1 driver log:"; grep -v 'context canceled' "$tmp/$1.log" | head -5; }
}
watcher_pid=
start_watcher() {
  curl -sN "http://$feed_addr/v1/watch" >"$tmp/feed.out" &
  watcher_pid=$!
  pids+=("$watcher_pid")
  # Registered once the driver reports it: the feed's first frame (a ping) may be 10 s away.
  for _ in $(seq 50); do [ "$(curl -s "http://$feed_addr/held" | cut -d' ' -f3)" = 1 ] && return 0; sleep 0.1; done
}
stop_watcher() {
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null || true
  wait "$watcher_pid" 2>/dev/null || true
  watcher_pid=
}
drv_stats() { echo /proc/"$drv_pid"/stat; }

# Prints "<req/s> <requests> <cpu µs per request> <non-2xx>" for one wrk run.
run() {  # url conns threads seconds stats-function [wrk args...]
  local url=$1 conns=$2 threads=$3 dur=$4 stats=$5 t0 t1 out
  shift 5
  t0=$(ticks $($stats))
  out=$(wrk -t"$threads" -c"$conns" -d"${dur}s" "$@" "$url")
  t1=$(ticks $($stats))
  echo "$out" | awk -v d=$((t1 - t0)) -v hz="$hz" '
    /requests in/ { n = $1 }
    /Requests\/sec/ { r = $2 }
    /Non-2xx/ { bad = $NF }
    END { printf "%s %s %.1f %d\n", r, n, (n > 0 ? d * 1e6 / hz / n : 0), bad }'
}

# Rounds of nginx then kivo at one connection count; prints each round and the mean beside the goal.
compare() {  # mode conns goal [wrk args...]
  local mode=$1 c=$2 goal=$3 t=4 r nr nn nc nb nl kr kn kc kb kl
  shift 3
  [ "$c" -ge 1000 ] && t=8
  run "http://127.0.0.1:$ngx_port/" "$c" "$t" 2 ngx_stats "$@" >/dev/null
  run "http://$drv_addr/" "$c" "$t" 2 drv_stats "$@" >/dev/null
  : >"$tmp/rounds"
  for r in $(seq "$rounds"); do
    read -r nr nn nc nb <<<"$(run "http://127.0.0.1:$ngx_port/" "$c" "$t" "$secs" ngx_stats "$@")"
    nl=$(load)
    read -r kr kn kc kb <<<"$(run "http://$drv_addr/" "$c" "$t" "$secs" drv_stats "$@")"
    kl=$(load)
    printf -- '%-15s -c%-4s round %d: nginx proxy_pass %s req/s (%s µs CPU/req, load %s) | kivo %s req/s (%s µs CPU/req, %s non-2xx, load %s)\n' \
      "$mode" "$c" "$r" "$nr" "$nc" "$nl" "$kr" "$kc" "$kb" "$kl"
    echo "$nr $kr $nc $kc" >>"$tmp/rounds"
  done
  awk -v m="$mode" -v c="$c" -v g="$goal" -v l="$(load)" '
    { n += $1; k += $2; ncpu += $3; kcpu += $4; i++ }
    END { ratio = k / n
          printf "%-15s -c%-4s mean: nginx %.0f req/s (%.1f µs CPU/req), kivo %.0f req/s (%.1f µs CPU/req), ratio %.3fx, goal >= %sx: %s, load %s\n",
                 m, c, n / i, ncpu / i, k / i, kcpu / i, ratio, g, (ratio >= g ? "met" : "short"), l }' "$tmp/rounds"
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$drv_pid/status"; }
# The store filled again and again by the 200 KB page, then emptied.
memory_rounds() {
  local rss0 rss n bytes total=0 got fill
  curl -sf -X DELETE "http://$feed_addr/v1/history" >/dev/null
  rss0=$(rss_kb)
  for fill in 1 2 3; do
    got=$(wrk -t2 -c8 -d3s -s bench/http_proxy/mix.lua "http://$drv_addr/" | awk '/requests in/ { print $1 }')
    total=$((total + got))
    read -r n bytes _ <<<"$(curl -sf "http://$feed_addr/held")"
    rss=$(rss_kb)
    awk -v f="$fill" -v t="$total" -v n="$n" -v b="$bytes" -v r="$rss" -v i="$rss0" -v l="$(load)" 'BEGIN {
      x = (r - i) * 1024 / (b > 0 ? b : 1)
      printf "memory fill %d: %d requests of 0.02 to 400 KB so far; store holds %d entries, %.1f MiB of bodies; RSS %.1f MiB = idle %.1f MiB + %.2f x held, goal <= 1.25: %s, load %s\n",
             f, t, n, b / 1048576, r / 1024, i / 1024, x, (x <= 1.25 ? "met" : "short"), l }'
  done
  curl -sf -X DELETE "http://$feed_addr/v1/history" >/dev/null
  rss=$(rss_kb)
  awk -v b="$bytes" -v r="$rss" -v i="$rss0" -v l="$(load)" 'BEGIN {
    x = (r - i) * 1024 / (b > 0 ? b : 1)
    printf "memory after a reset: RSS %.1f MiB = idle %.1f MiB + %.2f x what was held, goal <= 0.05: %s, load %s\n",
           r / 1024, i / 1024, x, (x <= 0.05 ? "met" : "short"), l }'
}

# Idle keep-alive connections: each sends one request, reads its answer and stays open.
idle_round() {
  local rss0 rss1 thr0 thr1 answered idle_pid idle_fd
  status() { awk -v k="$1" '$1 == k":" { print $2 }' /proc/"$drv_pid"/status; }
  rss0=$(status VmRSS)
  thr0=$(status Threads)
  mkfifo "$tmp/idle_in"
  /usr/bin/python3 - "$drv_addr" "$idle" <"$tmp/idle_in" >"$tmp/idle.out" <<'PY' &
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
  pids+=("$idle_pid")
  exec {idle_fd}>"$tmp/idle_in"
  for _ in $(seq 600); do [ -s "$tmp/idle.out" ] && break; sleep 0.1; done
  answered=$(cat "$tmp/idle.out")
  sleep 1
  rss1=$(status VmRSS)
  thr1=$(status Threads)
  local cores
  cores=$(nproc)
  printf 'idle: %s of %s connections answered and held open; kivo proxy threads %s (before %s; goal <= 2 x %s cores = %s), load %s\n' \
    "$answered" "$idle" "$thr1" "$thr0" "$cores" $((2 * cores)) "$(load)"
  awk -v a="$rss0" -v b="$rss1" -v n="$idle" -v l="$(load)" 'BEGIN {
    printf "idle: kivo proxy RSS %d KiB before, %d KiB with them open: %.2f KiB per idle connection (goal <= 64 KiB), load %s\n", a, b, (b - a) / n, l }'
  exec {idle_fd}>&-
  wait "$idle_pid" 2>/dev/null || true
}

for mode in $modes; do
  case $mode in
    plain)
      start_driver plain 1 "$bin" 127.0.0.1:0 "http://127.0.0.1:$up_port"
      [ "$(curl -sf "http://$drv_addr/")" = "hello from upstream" ] || { echo "kivo proxy does not answer" >&2; exit 1; }
      for c in ${KIVO_BENCH_CONNS:-64 1000}; do compare plain "$c" 1.0; done
      idle_round
      stop_driver plain
      ;;
    capture)
      start_driver capture 2 "$bin" 127.0.0.1:0 "http://127.0.0.1:$up_port" capture
      [ "$(curl -sf "http://$drv_addr/")" = "hello from upstream" ] || { echo "kivo proxy does not answer" >&2; exit 1; }
      memory_rounds
      compare capture 64 0.95
      stop_driver capture
      ;;
    capture+watcher)
      start_driver watcher 2 "$bin" 127.0.0.1:0 "http://127.0.0.1:$up_port" capture
      start_watcher
      compare capture+watcher 64 0.8
      printf 'capture+watcher: feed frames received by the watcher: %s; load %s\n' \
        "$(grep -c '^event: request' "$tmp/feed.out" || true)" "$(load)"
      stop_watcher
      stop_driver watcher
      ;;
    chain)
      start_driver chain 2 "$chain_bin" 127.0.0.1:0 "http://127.0.0.1:$up_port" bench/http_chain/never.yml
      # The chain must admit the bench request and refuse one without the key.
      [ "$(curl -sf "${chain_hdrs[@]}" "http://$drv_addr/")" = "hello from upstream" ] || { echo "chain does not admit" >&2; exit 1; }
      [ "$(curl -s -o /dev/null -w '%{http_code}' "http://$drv_addr/")" = 401 ] || { echo "chain does not refuse" >&2; exit 1; }
      compare chain 64 0.9 "${chain_hdrs[@]}"
      stop_driver chain
      ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
  esac
done
