#!/usr/bin/env bash
# The http command's full middleware chain with capture on, in front of its reverse proxy, against
# nginx's proxy_pass; both before the same nginx upstream that answers "return 200", in one run.
# wrk -t4 -c64 sends requests that every link admits (key, basic credentials, a plain user agent);
# one `curl -N` watcher reads the capture feed. Prints req/s, CPU time per request of each proxy
# process, the ratio, and the load average beside every figure.
#   bench/http_chain/run.sh [seconds per round, default 10] [rounds, default 3]
# KIVO_BENCH_WATCHER=0 leaves the feed without a watcher, to tell the chain's cost from the
# hand-off of each entry to the watcher.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-3}

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

. bench/lib/nginx.sh

# KIVO_BENCH_BIN names an already built driver; otherwise a release build makes one.
release_build http_chain_bench
bin=${KIVO_BENCH_BIN:-build/bench-release/bench/http_chain/http_chain_bench}

start_nginx_pair 1024

ulimit -n "$(ulimit -Hn)"
mkfifo "$tmp/in"
"$bin" 127.0.0.1:0 "http://127.0.0.1:$up_port" bench/http_chain/never.yml <"$tmp/in" >"$tmp/kivo.addr" 2>"$tmp/kivo.log" &
kivo_pid=$!
pids+=($kivo_pid)
exec 3>"$tmp/in"
for _ in $(seq 100); do
  [ "$(wc -l <"$tmp/kivo.addr")" -ge 2 ] && curl -sf "http://127.0.0.1:$ngx_port/" >/dev/null && break
  sleep 0.1
done
kivo_addr=$(sed -n 1p "$tmp/kivo.addr")
feed_addr=$(sed -n 2p "$tmp/kivo.addr")
touch "$tmp/feed.out"
if [ "${KIVO_BENCH_WATCHER:-1}" != 0 ]; then
  curl -sN "http://$feed_addr/v1/watch" >"$tmp/feed.out" &
  pids+=($!)
fi

auth=(-H "X-Token: bench-key-0123456789" -H "Authorization: Basic $(printf 'bench:pass:word' | base64)"
      -H "User-Agent: wrk-bench")
# The chain must admit the bench request and refuse one without the key.
[ "$(curl -sf "${auth[@]}" "http://$kivo_addr/")" = "hello from upstream" ] || { echo "chain does not admit" >&2; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Basic $(printf 'bench:pass:word' | base64)" \
  "http://$kivo_addr/")" = 401 ] || { echo "chain does not refuse a missing key" >&2; exit 1; }
[ "$(curl -s -D - -o /dev/null "${auth[@]}" "http://$kivo_addr/" | tr -d '\r' | grep -ci '^x-served-by: kivo$')" = 1 ] ||
  { echo "response header link missing" >&2; exit 1; }

kivo_stats() { echo /proc/"$kivo_pid"/stat; }

# "<req/s> <requests> <cpu µs per request> <non-2xx>" for one wrk run.
run() {
  local url=$1 dur=$2 stats=$3 t0 t1 out
  t0=$(ticks $($stats))
  out=$(wrk -t4 -c64 -d"${dur}s" "${auth[@]}" "$url")
  t1=$(ticks $($stats))
  echo "$out" | awk -v d=$((t1 - t0)) -v hz="$hz" '
    /requests in/ { n = $1 }
    /Requests\/sec/ { r = $2 }
    /Non-2xx/ { bad = $NF }
    END { printf "%s %s %.1f %d\n", r, n, (n > 0 ? d * 1e6 / hz / n : 0), bad }'
}

run "http://127.0.0.1:$ngx_port/" 2 ngx_stats >/dev/null
run "http://$kivo_addr/" 2 kivo_stats >/dev/null
ns=() ks=()
for r in $(seq "$rounds"); do
  read -r nr nn nc nb <<<"$(run "http://127.0.0.1:$ngx_port/" "$secs" ngx_stats)"
  nl=$(load)
  read -r kr kn kc kb <<<"$(run "http://$kivo_addr/" "$secs" kivo_stats)"
  kl=$(load)
  printf -- '-c64 round %d: nginx proxy_pass %s req/s (%s µs CPU/req, load %s) | kivo chain %s req/s (%s µs CPU/req, %s non-2xx, load %s)\n' \
    "$r" "$nr" "$nc" "$nl" "$kr" "$kc" "$kb" "$kl"
  ns+=("$nr") ks+=("$kr")
done
paste <(printf '%s\n' "${ns[@]}") <(printf '%s\n' "${ks[@]}") | awk -v l="$(load)" '
  { n += $1; k += $2; i++ }
  END { printf "-c64 mean: nginx %.0f req/s, kivo chain %.0f req/s, ratio kivo/nginx %.3fx (goal with capture >= 0.9x), load %s\n", n / i, k / i, k / n, l }'
printf 'feed frames received by the watcher: %s; kivo RSS %s kB; load %s\n' \
  "$(grep -c '^event: request' "$tmp/feed.out" || true)" "$(awk '/VmRSS/ {print $2}' "/proc/$kivo_pid/status")" "$(load)"
