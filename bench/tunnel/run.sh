#!/usr/bin/env bash
# `kivo tcp` against OpenSSH's `ssh -R` on one loopback sshd acting as the tunnel node, same run,
# same cipher (sshd offers only that one):
#  - fixed-size iperf3 transfers (-n SIZE) through each forward, both ways: rate, and the tunnel
#    client's CPU seconds per GiB (utime+stime from /proc; iperf3 and sshd count for neither);
#  - idle RSS of a fresh `kivo tcp` (and a fresh `kivo http`) against a fresh `ssh -N -R`, with the
#    breakdown: RSS by kind, threads, the mappings that hold the most (bench/lib/footprint.py);
#  - RSS growth with 100 open forwarded connections, for both.
# The load average stands beside every figure: on a busy machine they are not results.
#   bench/tunnel/run.sh [size, default 4G] [rounds, default 1] [cipher, default aes128-gcm@openssh.com]
# A size of 0 skips the transfers (the footprint alone).
# Needs root (sshd and the throw-away account `kivo`, whose password is the one-time token).
set -euo pipefail
cd "$(dirname "$0")/../.."
size=${1:-4G}
rounds=${2:-1}
cipher=${3:-aes128-gcm@openssh.com}
token=bench-one-time-token
. bench/lib/nginx.sh
. bench/lib/node.sh

# KIVO_BENCH_BIN names an already built kivo; otherwise a release build makes one.
release_build kivo
bin=${KIVO_BENCH_BIN:-build/bench-release/cmd/kivo/kivo}
[ "$(id -u)" -eq 0 ] || { echo "needs root (sshd and a test account)"; exit 1; }
id -u kivo >/dev/null 2>&1 || useradd -M -d /nonexistent -s /usr/sbin/nologin kivo
echo "kivo:$token" | chpasswd

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KIVO_BENCH_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT
py=/usr/bin/python3
iperf_port=$(free_port)

# --- a loopback sshd as the tunnel node offering one cipher, the iperf3 server, and the stand-in
# service sending connects to the sshd.
start_sshd_node "$cipher"
iperf3 -s -p "$iperf_port" -B 127.0.0.1 >/dev/null 2>&1 &
pids+=($!)
wait_port "$iperf_port"
start_node_service

kivo_env=(env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/.config" KIVO_ADDR="http://127.0.0.1:$svc_port"
          KIVO_ANALYTICS_ADDR="http://127.0.0.1:9" KIVO_TOKEN=bench)
ssh_r() {  # remote port, local port
  ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -o ExitOnForwardFailure=yes -c "$cipher" -i "$tmp/client" -p "$ssh_port" \
    -R "127.0.0.1:$1:127.0.0.1:$2" "kivo@127.0.0.1" &
}

forwards=0  # forwards sshd allocated so far, in order
if [ "$size" != 0 ]; then
# --- the two tunnels to the iperf3 server.
"${kivo_env[@]}" "$bin" tcp "$iperf_port" >"$tmp/kivo.log" 2>&1 &
kivo_pid=$!
pids+=($kivo_pid)
forwards=1
fwd_kivo=$(allocated 1)
wait_port "$fwd_kivo"
fwd_ssh=$(free_port)
ssh_r "$fwd_ssh" "$iperf_port"
ssh_pid=$!
pids+=($ssh_pid)
wait_port "$fwd_ssh"
# The port probes above reach iperf3 as half-opened tests it is still tearing down: a small
# transfer through each forward must pass before the measured ones.
probe() { for _ in $(seq 50); do iperf3 -c 127.0.0.1 -p "$1" -n 64K >/dev/null 2>&1 && return 0; sleep 0.2; done; echo "no transfer through port $1"; exit 1; }
probe "$fwd_kivo"
probe "$fwd_ssh"

# "<Gbit/s> <GiB moved> <CPU s per GiB>" of one fixed-size iperf3 transfer through port $1, CPU of pid $2.
transfer() {
  local t0 t1 out
  t0=$(ticks "/proc/$2/stat")
  out=$(iperf3 -c 127.0.0.1 -p "$1" -n "$size" -J ${3:-})
  t1=$(ticks "/proc/$2/stat")
  echo "$out" | $py -c '
import json, sys
d, hz = int(sys.argv[1]), int(sys.argv[2])
s = json.load(sys.stdin)["end"]["sum_sent"]
gib = s["bytes"] / (1 << 30)
print("%.2f %.2f %.2f" % (s["bits_per_second"] / 1e9, gib, d / hz / gib))' $((t1 - t0)) "$hz"
}
echo "kivo tcp vs ssh -R, cipher $cipher, $size per transfer (sender's rate; CPU of the tunnel client only)"
for dir in visitor-to-local local-to-visitor; do
  args=""; [ "$dir" = local-to-visitor ] && args="-R"
  transfer "$fwd_ssh" "$ssh_pid" "$args" >/dev/null  # warm-up: both reach steady windows first
  for r in $(seq "$rounds"); do
    read -r sr sg sc <<<"$(transfer "$fwd_ssh" "$ssh_pid" "$args")"
    sl=$(load)
    read -r kr kg kc <<<"$(transfer "$fwd_kivo" "$kivo_pid" "$args")"
    kl=$(load)
    printf '%s round %d: ssh -R %s Gbit/s, %s CPU s/GiB (load %s) | kivo tcp %s Gbit/s, %s CPU s/GiB (load %s) | rate %sx (goal >= 1.0x), CPU/GiB %sx (goal <= 0.75x)\n' \
      "$dir" "$r" "$sr" "$sc" "$sl" "$kr" "$kc" "$kl" \
      "$($py -c "print('%.2f' % ($kr / $sr))")" "$($py -c "print('%.2f' % ($kc / $sc) if $sc > 0 else 'n/a')")"
  done
done

fi

# --- memory: fresh tunnels to a local server that holds every connection open.
hold_port=$(free_port)
$py - "$hold_port" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(512)
held = []
while True:
    c, _ = s.accept(); held.append(c)
PY
pids+=($!)
wait_port "$hold_port"
"${kivo_env[@]}" "$bin" tcp "$hold_port" >"$tmp/mem.log" 2>&1 &
mem_kivo=$!
pids+=($mem_kivo)
forwards=$((forwards + 1))
fwd_mem_kivo=$(allocated $forwards)
wait_port "$fwd_mem_kivo"
fwd_mem_ssh=$(free_port)
ssh_r "$fwd_mem_ssh" "$hold_port"
mem_ssh=$!
pids+=($mem_ssh)
wait_port "$fwd_mem_ssh"
sleep 3  # settled: the workers of kivo's connect calls leave after 2 s without work
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
idle_k=$(rss $mem_kivo) idle_s=$(rss $mem_ssh)
echo "idle RSS: kivo tcp ${idle_k} KiB, ssh -N -R ${idle_s} KiB, ratio $($py -c "print('%.2f' % ($idle_k / $idle_s))")x (goal <= 1.0x), load $(load)"
# An idle `kivo http` in front of the same (silent) local server: the proxy, inspector and UI set-up.
"${kivo_env[@]}" "$bin" http "$hold_port" >"$tmp/http.log" 2>&1 &
http_kivo=$!
pids+=($http_kivo)
forwards=$((forwards + 1))
wait_port "$(allocated $forwards)"
sleep 3
idle_h=$(rss $http_kivo)
echo "idle RSS: kivo http ${idle_h} KiB, ratio to ssh -N -R $($py -c "print('%.2f' % ($idle_h / $idle_s))")x, load $(load)"
$py bench/lib/footprint.py "kivo tcp=$mem_kivo" "kivo http=$http_kivo" "ssh -N -R=$mem_ssh"
kill "$http_kivo" 2>/dev/null || true
for port in "$fwd_mem_kivo" "$fwd_mem_ssh"; do
  $py - "$port" <<'PY' &
import socket, sys, time
conns = []
for _ in range(100):
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    c.sendall(b"x")
    conns.append(c)
time.sleep(3600)
PY
  pids+=($!)
done
sleep 3
held_k=$(rss $mem_kivo) held_s=$(rss $mem_ssh)
echo "RSS with 100 open forwarded connections: kivo tcp ${held_k} KiB (+$((held_k - idle_k)) KiB)," \
  "ssh -N -R ${held_s} KiB (+$((held_s - idle_s)) KiB), load $(load)"
