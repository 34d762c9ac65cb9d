#!/usr/bin/env bash
# Bulk throughput of a remote forward through one loopback OpenSSH sshd: OpenSSH's `ssh -R` against
# our client (bench/ssh_forward/forward_main.cpp), measured with iperf3 through each forward in the
# same run. Data flows visitor -> sshd -> SSH client -> local iperf3 server (the tunnel direction);
# -R rounds measure the reverse direction. Prints both rates and the ratio.
#   bench/ssh_forward/run.sh [seconds per round, default 10] [rounds, default 3] [cipher, default aes128-gcm@openssh.com]
# Needs root (sshd and a throw-away account).
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-3}
cipher=${3:-aes128-gcm@openssh.com}
build=build/bench-release
user=kivo-ssh-bench

bin=${KIVO_BENCH_BIN:-$build/bench/ssh_forward/ssh_forward_bench}
if [ -z "${KIVO_BENCH_BIN:-}" ]; then
  export CCACHE_BASEDIR="$PWD"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF >/dev/null
  cmake --build "$build" --target ssh_forward_bench >/dev/null
fi
[ "$(id -u)" -eq 0 ] || { echo "needs root (sshd and a test account)"; exit 1; }
id -u "$user" >/dev/null 2>&1 || useradd -M -d /nonexistent -s /bin/sh "$user"
usermod -p "*" "$user"  # no password, but not locked (sshd refuses locked accounts)

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KIVO_BENCH_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ssh_port=$(free_port)
iperf_port=$(free_port)
fwd_openssh=$(free_port)
fwd_ours=$(free_port)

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
PasswordAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $tmp/authorized_keys
AllowUsers $user
AllowTcpForwarding yes
Ciphers $cipher
CONF
/usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
pids+=($!)
iperf3 -s -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened"; exit 1; }
wait_port "$ssh_port"
wait_port "$iperf_port"

ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -o Ciphers="$cipher" -o ExitOnForwardFailure=yes -i "$tmp/client" -p "$ssh_port" \
  -R "127.0.0.1:$fwd_openssh:127.0.0.1:$iperf_port" "$user@127.0.0.1" &
pids+=($!)
# Copy tasks on the connection's strand and one I/O thread measured fastest on a loaded host
# (KIVO_BENCH_SAME_STRAND= and KIVO_BENCH_THREADS=2 try the cross-thread layout).
KIVO_BENCH_SAME_STRAND=${KIVO_BENCH_SAME_STRAND-1} "$bin" "$ssh_port" "$user" "$tmp/client" "$tmp/host.pub" "$fwd_ours" "$iperf_port" "$cipher" "${KIVO_BENCH_THREADS:-1}" >"$tmp/ours.log" 2>&1 &
pids+=($!)

wait_port "$fwd_openssh"
wait_port "$fwd_ours"

rate() { # port [extra iperf args] -> Gbit/s received
  iperf3 -c 127.0.0.1 -p "$1" -t "$secs" -J ${2:-} | /usr/bin/python3 -c \
    'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}

for dir in forward reverse; do
  args=""; [ "$dir" = reverse ] && args="-R"
  best_o=0; best_k=0
  for r in $(seq "$rounds"); do
    o=$(rate "$fwd_openssh" "$args"); k=$(rate "$fwd_ours" "$args")
    echo "$dir round $r: OpenSSH ssh -R $o Gbit/s, kivo $k Gbit/s"
    best_o=$(/usr/bin/python3 -c "print(max($best_o,$o))"); best_k=$(/usr/bin/python3 -c "print(max($best_k,$k))")
  done
  ratio=$(/usr/bin/python3 -c "print('%.2f' % ($best_k/$best_o))")
  echo "$dir ($cipher): best OpenSSH $best_o Gbit/s, best kivo $best_k Gbit/s, ratio ${ratio}x"
done
