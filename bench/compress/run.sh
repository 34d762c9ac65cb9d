#!/usr/bin/env bash
# wrk -c64 with "Accept-Encoding: gzip" for a 16 KiB HTML page: the compression writer in front of
# lib/http's reverse proxy vs nginx proxy_pass with gzip on (level 6), both in front of the same
# nginx upstream, in one run. Prints rates, CPU time per request of each proxy process, the
# gzip ratio, and the writer's br and zstd rates, with the load average beside every figure.
#   bench/compress/run.sh [seconds per measurement, default 10] [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-3}
build=build/bench-release

bin=${KIVO_BENCH_BIN:-$build/bench/compress/compress_bench}
if [ -z "${KIVO_BENCH_BIN:-}" ]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF >/dev/null
  cmake --build "$build" -j 3 --target compress_bench >/dev/null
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

# A 16 KiB HTML page with ordinary redundancy (a table of rows).
mkdir -p "$tmp/www"
/usr/bin/python3 - "$tmp/www/page.html" <<'PY'
import random, sys
random.seed(7)
words = "alpha beta gamma delta epsilon kivo tunnel request header policy stream".split()
out = "<!doctype html><html><head><title>bench</title></head><body><table>\n"
i = 0
while len(out) < 16384 - 40:
    out += "<tr><td>%d</td><td>%s</td><td>%d</td></tr>\n" % (i, " ".join(random.choice(words) for _ in range(4)), random.randrange(100000))
    i += 1
out = out[:16384 - 23] + "</table></body></html>\n"
open(sys.argv[1], "w").write(out)
PY

common() {
  cat <<CONF
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
CONF
}
temps() {
  echo "access_log off; client_body_temp_path $1/body; proxy_temp_path $1/proxy; fastcgi_temp_path $1/fcgi;"
  echo "uwsgi_temp_path $1/uwsgi; scgi_temp_path $1/scgi; keepalive_requests 100000;"
}
# Two nginx instances so each proxy's CPU time can be read on its own.
mkdir -p "$tmp/up" "$tmp/px"
{
  echo "worker_processes 2;"
  common "$tmp/up"
  echo "http { $(temps "$tmp/up") include /etc/nginx/mime.types;"
  echo "  server { listen 127.0.0.1:$up_port; root $tmp/www; etag on; } }"
} >"$tmp/up/nginx.conf"
{
  echo "worker_processes auto;"
  common "$tmp/px"
  echo "http { $(temps "$tmp/px")"
  echo "  upstream app { server 127.0.0.1:$up_port; keepalive 128; }"
  echo "  gzip on; gzip_comp_level 6; gzip_min_length 0; gzip_proxied any; gzip_vary on;"
  echo "  server { listen 127.0.0.1:$ngx_port;"
  echo "    location / { proxy_pass http://app; proxy_http_version 1.1; proxy_set_header Connection \"\"; } } }"
} >"$tmp/px/nginx.conf"
nginx -p "$tmp/up" -c "$tmp/up/nginx.conf" -g 'daemon off;' &
pids+=($!)
nginx -p "$tmp/px" -c "$tmp/px/nginx.conf" -g 'daemon off;' &
ngx_pid=$!
pids+=($ngx_pid)

mkfifo "$tmp/in"
"$bin" "http://127.0.0.1:$up_port" gzip br zstd <"$tmp/in" >"$tmp/kivo.json" &
kivo_pid=$!
pids+=($kivo_pid)
exec 3>"$tmp/in"
for _ in $(seq 100); do
  [ -s "$tmp/kivo.json" ] && curl -sf "http://127.0.0.1:$ngx_port/page.html" >/dev/null && break
  sleep 0.1
done
kivo_port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$tmp/kivo.json")
url_k="http://127.0.0.1:$kivo_port/page.html"
url_n="http://127.0.0.1:$ngx_port/page.html"

# Both answers must decode to the page.
for u in "$url_k" "$url_n"; do
  curl -sf --compressed -H 'Accept-Encoding: gzip' "$u" | cmp -s - "$tmp/www/page.html" || { echo "$u does not serve the page" >&2; exit 1; }
done
size_k=$(curl -sf -H 'Accept-Encoding: gzip' "$url_k" | wc -c)
size_n=$(curl -sf -H 'Accept-Encoding: gzip' "$url_n" | wc -c)
echo "page 16384 bytes; gzip answer: writer $size_k bytes, nginx $size_n bytes"

# CPU ticks (user+system) of a process and its children (nginx workers).
ticks() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
# Prints "rate requests cpu_us_per_request loadavg".
measure() {
  local url=$1 enc=$2 pid=$3 t0 t1 out reqs rate
  t0=$(ticks "$pid")
  out=$(wrk -t4 -c64 -d"${secs}s" -H "Accept-Encoding: $enc" "$url")
  t1=$(ticks "$pid")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rate=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  echo "$rate $reqs $(awk -v d=$((t1 - t0)) -v hz="$hz" -v n="$reqs" 'BEGIN { printf "%.1f", d / hz * 1e6 / n }') $(cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/')"
}

wrk -t4 -c64 -d2s -H 'Accept-Encoding: gzip' "$url_n" >/dev/null
wrk -t4 -c64 -d2s -H 'Accept-Encoding: gzip' "$url_k" >/dev/null
sum_n=0; sum_k=0
for r in $(seq "$rounds"); do
  read -r nr nn nc nl <<<"$(measure "$url_n" gzip "$ngx_pid")"
  read -r kr kn kc kl <<<"$(measure "$url_k" gzip "$kivo_pid")"
  printf 'round %d gzip: nginx %s req/s (%s req, %s us CPU/req, load %s); writer %s req/s (%s req, %s us CPU/req, load %s)\n' \
    "$r" "$nr" "$nn" "$nc" "$nl" "$kr" "$kn" "$kc" "$kl"
  sum_n=$(awk -v a="$sum_n" -v b="$nr" 'BEGIN { print a + b }')
  sum_k=$(awk -v a="$sum_k" -v b="$kr" 'BEGIN { print a + b }')
done
awk -v n="$sum_n" -v k="$sum_k" -v c="$rounds" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" \
  'BEGIN { printf "mean gzip: nginx %.0f req/s, writer %.0f req/s; ratio writer/nginx %.3fx (goal >= 1.0x) [load %s]\n", n / c, k / c, k / n, l }'
for enc in br zstd; do
  read -r kr kn kc kl <<<"$(measure "$url_k" "$enc" "$kivo_pid")"
  printf 'writer %s: %s req/s (%s req, %s us CPU/req, load %s)\n' "$enc" "$kr" "$kn" "$kc" "$kl"
done
