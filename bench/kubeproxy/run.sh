#!/usr/bin/env bash
# The guarded Kubernetes proxy (guest token check and namespace policy on every request) against
# haproxy doing plain proxying to the same TLS upstream, in one run:
#   - the upstream is an haproxy TLS frontend answering a fixed PodList;
#   - wrk -t4 -c64 with a guest bearer at our proxy's listener, and at an haproxy http frontend
#     whose backend is the same upstream over TLS: req/s of each, the ratio (goal >= 0.8x), and
#     CPU time per request of each proxy process;
#   - RSS and threads of our proxy with 500 watches held open (a second, stalling TLS upstream);
#   - TLS connections the upstream accepted during each proxy's round: a proxy that keeps too few
#     idle connections pays a handshake for many requests, which shows here before it shows in perf.
# The load average is printed beside every figure: on a busy machine the figures are not results.
#   bench/kubeproxy/run.sh [seconds per round, default 10] [rounds, default 3] [watches, default 500]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-3}
watches=${3:-500}
tmp=$(mktemp -d)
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
release_build kubeproxy_bench
bin=${KIVO_BENCH_BIN:-build/bench-release/bench/kubeproxy/kubeproxy_bench}

# A certificate authority and a certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
  -days 2 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/srv.key" -out "$tmp/srv.csr" \
  -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$tmp/ext"
openssl x509 -req -in "$tmp/srv.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -extfile "$tmp/ext" -out "$tmp/srv.pem" 2>/dev/null
cat "$tmp/srv.pem" "$tmp/srv.key" >"$tmp/srv.bundle"

up_port=$(free_port)
front_port=$(free_port)
cat >"$tmp/up.cfg" <<CFG
global
  maxconn 4096
  nbthread 2
  stats socket $tmp/up.sock
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend upstream
  bind 127.0.0.1:$up_port ssl crt $tmp/srv.bundle
  http-request return status 200 content-type application/json string '{"kind":"PodList","apiVersion":"v1","items":[]}'
CFG
cat >"$tmp/front.cfg" <<CFG
global
  maxconn 4096
  nbthread 4
defaults
  mode http
  option http-keep-alive
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend plain
  bind 127.0.0.1:$front_port
  default_backend cluster
backend cluster
  http-reuse always
  server up 127.0.0.1:$up_port ssl verify required ca-file $tmp/ca.pem
CFG
haproxy -f "$tmp/up.cfg" -db >"$tmp/up.log" 2>&1 &
pids+=($!)
haproxy -f "$tmp/front.cfg" -db >"$tmp/front.log" 2>&1 &
front_pid=$!
pids+=($front_pid)

for _ in $(seq 100); do curl -sf --cacert "$tmp/ca.pem" "https://127.0.0.1:$up_port/" >/dev/null && break; sleep 0.1; done
ulimit -n "$(ulimit -Hn)"
mkfifo "$tmp/in"
"$bin" "https://127.0.0.1:$up_port" "$tmp/ca.pem" shop <"$tmp/in" >"$tmp/kivo.out" 2>"$tmp/kivo.log" &
kivo_pid=$!
pids+=($kivo_pid)
exec 3>"$tmp/in"
for _ in $(seq 100); do [ "$(wc -l <"$tmp/kivo.out")" -ge 2 ] && break; sleep 0.1; done
kivo_addr=$(sed -n 1p "$tmp/kivo.out")
token=$(sed -n 2p "$tmp/kivo.out")
path=/api/v1/namespaces/shop/pods
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "http://$kivo_addr$path")" = 200 ] ||
  { echo "our proxy does not answer 200" >&2; cat "$tmp/kivo.log" "$tmp/up.log" >&2; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://$kivo_addr$path")" = 401 ] || { echo "no token was let through" >&2; exit 1; }
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$front_port$path" >/dev/null && break; sleep 0.1; done

run() {  # url pid dur [header] -> "<req/s> <requests> <µs CPU per request>"
  local url=$1 pid=$2 dur=$3 t0 t1 out
  shift 3
  t0=$(ticks "/proc/$pid/stat")
  out=$(wrk -t4 -c64 -d"${dur}s" "$@" "$url")
  t1=$(ticks "/proc/$pid/stat")
  echo "$out" | awk -v d=$((t1 - t0)) -v hz="$hz" '
    /requests in/ { n = $1 } /Requests\/sec/ { r = $2 } / Non-2xx/ { bad = $4 }
    END { printf "%s %s %.1f %s\n", r, n, (n > 0 ? d * 1e6 / hz / n : 0), bad + 0 }'
}
run "http://127.0.0.1:$front_port$path" "$front_pid" 2 >/dev/null
run "http://$kivo_addr$path" "$kivo_pid" 2 -H "Authorization: Bearer $token" >/dev/null
upstream_conns() {  # connections the upstream has accepted so far
  /usr/bin/python3 - "$tmp/up.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"show info\n")
data = b""
while chunk := s.recv(65536):
    data += chunk
print(next(l.split(b":")[1].strip().decode() for l in data.splitlines() if l.startswith(b"CumConns:")))
PY
}
hs=() ks=()
for r in $(seq "$rounds"); do
  c0=$(upstream_conns)
  read -r hr hn hc hb <<<"$(run "http://127.0.0.1:$front_port$path" "$front_pid" "$secs")"
  hl=$(load)
  c1=$(upstream_conns)
  read -r kr kn kc kb <<<"$(run "http://$kivo_addr$path" "$kivo_pid" "$secs" -H "Authorization: Bearer $token")"
  kl=$(load)
  c2=$(upstream_conns)
  printf 'round %d: haproxy %s req/s (%s µs CPU/req, %d upstream connections, load %s) | kivo guarded proxy %s req/s (%s µs CPU/req, %s non-2xx, %d upstream connections, load %s)\n' \
    "$r" "$hr" "$hc" $((c1 - c0 - 1)) "$hl" "$kr" "$kc" "$kb" $((c2 - c1 - 1)) "$kl"
  hs+=("$hr") ks+=("$kr")
done
paste <(printf '%s\n' "${hs[@]}") <(printf '%s\n' "${ks[@]}") | awk -v l="$(load)" '
  { h += $1; k += $2; i++ }
  END { printf "mean: haproxy %.0f req/s, kivo guarded proxy %.0f req/s, ratio %.3fx (goal >= 0.8x), load %s\n", h / i, k / i, k / h, l }'
exec 3>&-
wait "$kivo_pid" 2>/dev/null || true

# Watches: a second proxy in front of an upstream that answers every request with the head of a
# stream and then holds it open, as a watch does.
stall_port_file="$tmp/stall.port"
/usr/bin/python3 - "$tmp/srv.pem" "$tmp/srv.key" "$stall_port_file" <<'PY' &
import asyncio, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
held = []
async def one(r, w):
    while (await r.readline()) not in (b"\r\n", b""):
        pass
    w.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    await w.drain()
    held.append(w)
    await r.read()
async def main():
    s = await asyncio.start_server(one, "127.0.0.1", 0, ssl=ctx, backlog=1024)
    open(sys.argv[3], "w").write(str(s.sockets[0].getsockname()[1]))
    await s.serve_forever()
asyncio.run(main())
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$stall_port_file" ] && break; sleep 0.1; done
mkfifo "$tmp/in2"
"$bin" "https://127.0.0.1:$(cat "$stall_port_file")" "$tmp/ca.pem" shop <"$tmp/in2" >"$tmp/kivo2.out" 2>"$tmp/kivo2.log" &
kivo2=$!
pids+=($kivo2)
exec 4>"$tmp/in2"
for _ in $(seq 100); do [ "$(wc -l <"$tmp/kivo2.out")" -ge 2 ] && break; sleep 0.1; done
status() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$kivo2/status"; }
rss0=$(status VmRSS) thr0=$(status Threads)
mkfifo "$tmp/w_in"
/usr/bin/python3 - "$(sed -n 1p "$tmp/kivo2.out")" "$(sed -n 2p "$tmp/kivo2.out")" "$watches" <"$tmp/w_in" >"$tmp/w.out" <<'PY' &
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
conns = []
for i in range(int(sys.argv[3])):
    s = socket.create_connection((host, int(port)))
    s.sendall(f"GET /api/v1/namespaces/shop/pods?watch=true&n={i} HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer {sys.argv[2]}\r\n\r\n".encode())
    conns.append(s)
ok = 0
for s in conns:
    data = b""
    while b"\r\n\r\n" not in data:
        c = s.recv(4096)
        if not c:
            break
        data += c
    ok += data.startswith(b"HTTP/1.1 200")
print(ok, flush=True)
sys.stdin.read()
PY
pids+=($!)
exec 5>"$tmp/w_in"
for _ in $(seq 600); do [ -s "$tmp/w.out" ] && break; sleep 0.1; done
sleep 1
rss1=$(status VmRSS) thr1=$(status Threads)
printf 'watches: %s of %s open; threads %s (before %s); RSS %s KiB (before %s KiB, %.1f KiB per watch); load %s\n' \
  "$(cat "$tmp/w.out")" "$watches" "$thr1" "$thr0" "$rss1" "$rss0" "$(awk -v a="$rss0" -v b="$rss1" -v n="$watches" 'BEGIN{print (b-a)/n}')" "$(load)"
