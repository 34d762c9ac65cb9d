#!/usr/bin/env bash
# wrk -c64 against lib/http's reverse proxy and against nginx's proxy_pass, both in front of the
# same nginx upstream that answers "return 200", in one run. Prints both rates and the ratio.
#   bench/http_proxy/run.sh [seconds per round, default 10] [rounds, default 3]
# KIVO_BENCH_MODE=capture puts request capture (ring of 2048) in front of kivo's proxy with one
# `curl -N` watcher on the store's feed, and adds CPU time per request and RSS with the ring full.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-3}
build=build/bench-release

# KIVO_BENCH_BIN names an already built driver; otherwise a release build makes one.
bin=${KIVO_BENCH_BIN:-$build/bench/http_proxy/http_proxy_bench}
if [ -z "${KIVO_BENCH_BIN:-}" ]; then
  export CCACHE_BASEDIR="$PWD"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF >/dev/null
  cmake --build "$build" --target http_proxy_bench >/dev/null
fi

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
up_port=$(free_port)
ngx_port=$(free_port)

cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 100000;
  upstream app { server 127.0.0.1:$up_port; keepalive 128; }
  # The static upstream both proxies forward to.
  server { listen 127.0.0.1:$up_port; location / { return 200 "hello from upstream\n"; } }
  # nginx's own reverse proxy, with upstream keep-alive (its fastest setting).
  server {
    listen 127.0.0.1:$ngx_port;
    location / { proxy_pass http://app; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off;' &
pids+=($!)

mode=${KIVO_BENCH_MODE:-plain}
extra=()
[ "$mode" = capture ] && extra=(capture)
mkfifo "$tmp/in"
"$bin" 127.0.0.1:0 "http://127.0.0.1:$up_port" "${extra[@]}" <"$tmp/in" >"$tmp/kivo.addr" &
kivo_pid=$!
pids+=($kivo_pid)
exec 3>"$tmp/in"
for _ in $(seq 50); do
  [ -s "$tmp/kivo.addr" ] && curl -sf "http://127.0.0.1:$ngx_port/" >/dev/null && break
  sleep 0.1
done
kivo_addr=$(head -1 "$tmp/kivo.addr")
if [ "$mode" = capture ]; then
  feed_addr=$(sed -n 2p "$tmp/kivo.addr")
  curl -sN "http://$feed_addr/v1/watch" >"$tmp/feed.out" &
  pids+=($!)
fi
[ "$(curl -sf "http://$kivo_addr/")" = "hello from upstream" ] || { echo "kivo proxy does not answer" >&2; exit 1; }

rate() { wrk -t4 -c64 -d"${2}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$kivo_pid/stat"; }
rate "http://127.0.0.1:$ngx_port/" 2 >/dev/null
rate "http://$kivo_addr/" 2 >/dev/null
results=()
hz=$(getconf CLK_TCK)
for r in $(seq "$rounds"); do
  n=$(rate "http://127.0.0.1:$ngx_port/" "$secs")
  t0=$(cpu_ticks)
  k=$(rate "http://$kivo_addr/" "$secs")
  t1=$(cpu_ticks)
  cpu_us=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v k="$k" -v s="$secs" 'BEGIN { printf "%.1f", (b - a) / hz * 1e6 / (k * s) }')
  printf 'round %d (%s): nginx proxy_pass %s req/s, kivo proxy %s req/s, kivo CPU %s us/request; loadavg %s\n' \
    "$r" "$mode" "$n" "$k" "$cpu_us" "$(cut -d' ' -f1-3 /proc/loadavg)"
  results+=("$n $k")
done
if [ "$mode" = capture ]; then
  printf 'kivo RSS with the ring full: %s kB; feed frames received: %s; loadavg %s\n' \
    "$(awk '/VmRSS/ {print $2}' "/proc/$kivo_pid/status")" "$(grep -c '^event: request' "$tmp/feed.out")" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
fi
printf '%s\n' "${results[@]}" | awk '
  { n += $1; k += $2; c++ }
  END { printf "mean: nginx %.0f req/s, kivo %.0f req/s\nratio kivo/nginx: %.3fx (goal >= 1.0x)\n", n / c, k / c, k / n }'
