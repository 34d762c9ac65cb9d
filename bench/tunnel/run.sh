#!/usr/bin/env bash
# Tunnel throughput and memory against a loopback OpenSSH sshd acting as the tunnel node.
#  - throughput: iperf3 through the forwarded port of our tunnel client (the test driver built for
#    release, talking to the stand-in service) against OpenSSH's `ssh -R` on the same sshd, same run;
#  - memory: RSS of an idle tunnel, and its growth with 100 open forwarded connections.
#   bench/tunnel/run.sh [seconds per round, default 10] [rounds, default 3]
# Needs root (sshd and the throw-away account `kivo`, whose password is the one-time token).
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-3}
build=build/tunnel-release
token=bench-one-time-token
bin=${KIVO_BENCH_BIN:-$build/bench/tunnel/tunnel_bench_driver}
if [ -z "${KIVO_BENCH_BIN:-}" ]; then
  export CCACHE_BASEDIR="$PWD"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF >/dev/null
  cmake --build "$build" --target tunnel_bench_driver >/dev/null
fi
[ "$(id -u)" -eq 0 ] || { echo "needs root (sshd and a test account)"; exit 1; }
id -u kivo >/dev/null 2>&1 || useradd -M -d /nonexistent -s /usr/sbin/nologin kivo
echo "kivo:$token" | chpasswd

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
py=/usr/bin/python3
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened"; exit 1; }
ssh_port=$(free_port)
iperf_port=$(free_port)
fwd_openssh=$(free_port)

ssh-keygen -q -N '' -t ed25519 -f "$tmp/host"
ssh-keygen -q -N '' -t ed25519 -f "$tmp/client"
cp "$tmp/client.pub" "$tmp/authorized_keys"
chmod 644 "$tmp/authorized_keys"
mkdir -p /run/sshd
cat >"$tmp/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $tmp/host
PidFile none
UsePAM no
StrictModes no
PasswordAuthentication yes
PubkeyAuthentication yes
AuthorizedKeysFile $tmp/authorized_keys
AllowUsers kivo
AllowTcpForwarding yes
LogLevel DEBUG1
CONF
/usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
pids+=($!)
iperf3 -s -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$ssh_port"
wait_port "$iperf_port"

# The stand-in service answers two connect requests (throughput tunnel, memory tunnel).
mkfifo "$tmp/svc.in"
$py tests/fakes/service.py <"$tmp/svc.in" >"$tmp/svc.out" &
pids+=($!)
exec 7>"$tmp/svc.in"
for _ in $(seq 50); do grep -q PORT "$tmp/svc.out" 2>/dev/null && break; sleep 0.1; done
svc_port=$(awk '/PORT/{print $2}' "$tmp/svc.out")
answer=$($py - "$ssh_port" "$token" "$tmp/host.pub" <<'PY'
import json, sys
port, token, pub = sys.argv[1], sys.argv[2], open(sys.argv[3]).read().strip()
a = {"user_id": 7, "team_id": 3, "tunnel_id": 1001, "location": "ru", "version": "2", "token": token,
     "token_expires_at": "2030-01-01T00:00:00Z", "address": "127.0.0.1:" + port, "banner": "",
     "plan_name": "Free", "account_name": "Jane", "domain_name": "bench.example.test",
     "session_duration": 0, "endpoint_port": 0,
     "host_keys": [{"id": 1, "node_id": 1, "algorithm": "ssh-ed25519", "key": pub, "created_at": "2025-01-01T00:00:00Z"}]}
print(json.dumps({"method": "POST", "path": "/v1/connect", "replies": [{"status": 200, "body": a}] * 2}))
PY
)
curl -sf -X POST --data "$answer" "http://127.0.0.1:$svc_port/_fake/script" >/dev/null

allocated() { # nth "Allocated listen port" of sshd
  for _ in $(seq 100); do
    p=$(grep -o 'Allocated listen port [0-9]*' "$tmp/sshd.log" | sed -n "${1}p" | awk '{print $4}')
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.1
  done
  echo "no forward" >&2; exit 1
}

ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -o ExitOnForwardFailure=yes -i "$tmp/client" -p "$ssh_port" \
  -R "127.0.0.1:$fwd_openssh:127.0.0.1:$iperf_port" "kivo@127.0.0.1" &
pids+=($!)
wait_port "$fwd_openssh"
"$bin" --api "http://127.0.0.1:$svc_port" --local "127.0.0.1:$iperf_port" >"$tmp/ours.out" 2>"$tmp/ours.log" &
pids+=($!)
fwd_ours=$(allocated 1)
wait_port "$fwd_ours"

rate() { # port [extra iperf args] -> Gbit/s received
  iperf3 -c 127.0.0.1 -p "$1" -t "$secs" -J ${2:-} | $py -c \
    'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}
for dir in forward reverse; do
  args=""; [ "$dir" = reverse ] && args="-R"
  best_o=0; best_k=0
  for r in $(seq "$rounds"); do
    o=$(rate "$fwd_openssh" "$args"); k=$(rate "$fwd_ours" "$args")
    echo "$dir round $r: OpenSSH ssh -R $o Gbit/s, kivo tunnel $k Gbit/s"
    best_o=$($py -c "print(max($best_o,$o))"); best_k=$($py -c "print(max($best_k,$k))")
  done
  echo "$dir: best OpenSSH $best_o Gbit/s, best kivo tunnel $best_k Gbit/s, ratio $($py -c "print('%.2f' % ($best_k/$best_o))")x"
done

# Memory: a second tunnel to a local server that holds every connection open.
hold_port=$(free_port)
$py - "$hold_port" <<'PY' &
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(512)
held = []
while True:
    c, _ = s.accept(); held.append(c)
PY
pids+=($!)
wait_port "$hold_port"
"$bin" --api "http://127.0.0.1:$svc_port" --local "127.0.0.1:$hold_port" >"$tmp/mem.out" 2>/dev/null &
mem_pid=$!
pids+=($mem_pid)
fwd_mem=$(allocated 2)
wait_port "$fwd_mem"
sleep 1
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
idle=$(rss $mem_pid)
$py - "$fwd_mem" <<'PY' &
import socket, sys, time
conns = []
for _ in range(100):
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    c.sendall(b"x")
    conns.append(c)
time.sleep(3600)
PY
pids+=($!)
sleep 3
loaded=$(rss $mem_pid)
echo "memory: idle tunnel RSS ${idle} KiB; with 100 open forwarded connections ${loaded} KiB" \
  "(+$((loaded - idle)) KiB, about $(( (loaded - idle) * 1024 / 100 )) bytes per connection)"
