#!/usr/bin/env bash
# The guarded Kubernetes proxy (guest token check and namespace policy on every request) against
# haproxy doing plain proxying to the same TLS upstream, in one run:
#   - the upstream is an haproxy TLS frontend answering a fixed PodList;
#   - wrk -t4 -c64 with a guest bearer at our proxy with inspection on (request capture in front,
#     as the kubernetes command runs by default) and off, and at an haproxy http frontend whose
#     backend is the same upstream over TLS: req/s of each, the ratios (goal with inspection on:
#     >= 0.8x haproxy), and CPU time per request of each proxy process;
#   - TLS connections the upstream accepted during each proxy's round: a proxy that keeps too few
#     idle connections pays a handshake for many requests, which shows here before it shows in perf;
#   - RSS and threads of our proxy before, with 500 watches held open (a second, stalling TLS
#     upstream) and once they have closed (goal: back within 5 MB of before, which the proxy
#     reaches a second or two after the load that needed the memory has gone). Inspection is off
#     here: with it on, the capture store keeps an entry per watch, by design.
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
  exec 3>&- 4>&- 5>&- 6>&- 2>/dev/null || true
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
path=/api/v1/namespaces/shop/pods
# start_kivo NAME FD UPSTREAM [inspect]: our proxy on its own input pipe (held open on fd FD);
# sets NAME_pid, NAME_addr and NAME_token.
start_kivo() {
  local name=$1 fd=$2 upstream=$3
  shift 3
  mkfifo "$tmp/$name.in"
  "$bin" "$upstream" "$tmp/ca.pem" shop "$@" <"$tmp/$name.in" >"$tmp/$name.out" 2>"$tmp/$name.log" &
  pids+=($!)
  printf -v "${name}_pid" %s $!
  eval "exec $fd>\"\$tmp/\$name.in\""
  for _ in $(seq 100); do [ "$(wc -l <"$tmp/$name.out")" -ge 2 ] && break; sleep 0.1; done
  printf -v "${name}_addr" %s "$(sed -n 1p "$tmp/$name.out")"
  printf -v "${name}_token" %s "$(sed -n 2p "$tmp/$name.out")"
}
start_kivo plain 3 "https://127.0.0.1:$up_port"
start_kivo insp 5 "https://127.0.0.1:$up_port" inspect
for name in plain insp; do
  addr_var=${name}_addr token_var=${name}_token
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer ${!token_var}" "http://${!addr_var}$path")" = 200 ] ||
    { echo "our proxy ($name) does not answer 200" >&2; cat "$tmp/$name.log" "$tmp/up.log" >&2; exit 1; }
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://${!addr_var}$path")" = 401 ] || { echo "no token was let through" >&2; exit 1; }
done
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
run "http://$plain_addr$path" "$plain_pid" 2 -H "Authorization: Bearer $plain_token" >/dev/null
run "http://$insp_addr$path" "$insp_pid" 2 -H "Authorization: Bearer $insp_token" >/dev/null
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
# round URL PID [header]: one wrk round -> "<req/s> <µs CPU/req> <non-2xx> <upstream connections> <load>"
round() {
  local c0 c1 out
  c0=$(upstream_conns)
  out=$(run "$@")
  c1=$(upstream_conns)
  read -r rate n cpu bad <<<"$out"
  echo "$rate $cpu $bad $((c1 - c0 - 1)) $(load | tr ' ' /)"
}
hs=() ps=() is=()
for r in $(seq "$rounds"); do
  read -r hr hc hb hu hl <<<"$(round "http://127.0.0.1:$front_port$path" "$front_pid" "$secs")"
  read -r pr pc pb pu pl <<<"$(round "http://$plain_addr$path" "$plain_pid" "$secs" -H "Authorization: Bearer $plain_token")"
  read -r ir ic ib iu il <<<"$(round "http://$insp_addr$path" "$insp_pid" "$secs" -H "Authorization: Bearer $insp_token")"
  printf 'round %d: haproxy %s req/s (%s µs CPU/req, %d upstream connections, load %s)\n' "$r" "$hr" "$hc" "$hu" "${hl//\// }"
  printf '         kivo, inspection on  %s req/s (%s µs CPU/req, %s non-2xx, %d upstream connections, load %s)\n' "$ir" "$ic" "$ib" "$iu" "${il//\// }"
  printf '         kivo, inspection off %s req/s (%s µs CPU/req, %s non-2xx, %d upstream connections, load %s)\n' "$pr" "$pc" "$pb" "$pu" "${pl//\// }"
  hs+=("$hr") ps+=("$pr") is+=("$ir")
done
paste <(printf '%s\n' "${hs[@]}") <(printf '%s\n' "${is[@]}") <(printf '%s\n' "${ps[@]}") | awk -v l="$(load)" '
  { h += $1; i += $2; p += $3; n++ }
  END {
    printf "mean: haproxy %.0f req/s; kivo with inspection on %.0f req/s, ratio %.3fx (goal >= 0.8x: %s); with inspection off %.0f req/s, ratio %.3fx; load %s\n",
      h / n, i / n, i / h, (i / h >= 0.8 ? "met" : "NOT met"), p / n, p / h, l
  }'
exec 3>&- 5>&-
wait "$plain_pid" "$insp_pid" 2>/dev/null || true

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
start_kivo watch 4 "https://127.0.0.1:$(cat "$stall_port_file")"
status() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$watch_pid/status"; }
fds() { ls "/proc/$watch_pid/fd" | wc -l; }
# until_fds OP N: waits until the proxy's descriptor count compares so with N (its connections
# opened or closed), at most a minute.
until_fds() {
  for _ in $(seq 600); do [ "$(fds)" "$1" "$2" ] && return 0; sleep 0.1; done
  echo "the proxy's descriptors never got $1 $2 (now $(fds))" >&2
  exit 1
}
# The watching guests: "open N" opens N watches and prints how many got their answer's head,
# "close" closes them all and prints "closed".
mkfifo "$tmp/w_in"
cat >"$tmp/watchers.py" <<'PY'
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
conns = []
for line in sys.stdin:
    cmd = line.split()
    if cmd[0] == "open":
        new = []
        for i in range(int(cmd[1])):
            s = socket.create_connection((host, int(port)))
            s.sendall(f"GET /api/v1/namespaces/shop/pods?watch=true&n={i} HTTP/1.1\r\nHost: b\r\n"
                      f"Authorization: Bearer {sys.argv[2]}\r\n\r\n".encode())
            new.append(s)
        ok = 0
        for s in new:
            data = b""
            while b"\r\n\r\n" not in data:
                c = s.recv(4096)
                if not c:
                    break
                data += c
            ok += data.startswith(b"HTTP/1.1 200")
        conns += new
        print(ok, flush=True)
    elif cmd[0] == "close":
        for s in conns:
            s.close()
        conns = []
        print("closed", flush=True)
PY
/usr/bin/python3 "$tmp/watchers.py" "$watch_addr" "$watch_token" <"$tmp/w_in" >"$tmp/w.out" &
pids+=($!)
exec 6>"$tmp/w_in"
answers=0
ask() {  # ask COMMAND: sends it to the watching guests; their answer goes to $reply
  echo "$1" >&6
  answers=$((answers + 1))
  for _ in $(seq 1200); do [ "$(wc -l <"$tmp/w.out")" -ge "$answers" ] && break; sleep 0.1; done
  reply=$(sed -n "${answers}p" "$tmp/w.out")
}
fd0=$(fds)
# One watch first, so what every watch shares (the upstream's TLS context, the capture store) is
# in place before the baseline.
ask "open 1"
[ "$reply" = 1 ] || { echo "a watch got no answer ($reply)" >&2; cat "$tmp/watch.log" >&2; exit 1; }
ask close
until_fds -le "$fd0"
rss0=$(status VmRSS) thr0=$(status Threads)
ask "open $watches"
opened=$reply
until_fds -ge $((fd0 + 2 * watches))
rss1=$(status VmRSS) thr1=$(status Threads)
printf 'watches: %s of %s open; threads %s (before %s); RSS %s KiB (before %s KiB, %.1f KiB per watch); load %s\n' \
  "$opened" "$watches" "$thr1" "$thr0" "$rss1" "$rss0" "$(awk -v a="$rss0" -v b="$rss1" -v n="$watches" 'BEGIN{print (b-a)/n}')" "$(load)"
ask close
until_fds -le "$fd0"
t0=$(date +%s.%N)
for _ in $(seq 100); do [ $(($(status VmRSS) - rss0)) -le 5120 ] && break; sleep 0.1; done
rss2=$(status VmRSS) thr2=$(status Threads)
printf 'watches closed: threads %s; RSS %s KiB, %+d KiB against before, %.1f s after the last one closed (goal: within 5 MB: %s); load %s\n' \
  "$thr2" "$rss2" $((rss2 - rss0)) "$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')" "$( [ $((rss2 - rss0)) -le 5120 ] && echo met || echo NOT met)" "$(load)"
