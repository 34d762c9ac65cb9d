#!/usr/bin/env bash
# A remote forward through one loopback OpenSSH sshd: OpenSSH's `ssh -R` against our client
# (bench/ssh_forward/forward_main.cpp, laid out like the tunnel client: one I/O thread, forwarded
# connections on the SSH connection's strand), both in the same run. Fixed-size iperf3 transfers (-n, bytes not time) in
# the tunnel direction (visitor -> sshd -> SSH client -> local iperf3 server) and the reverse one,
# for each cipher; prints each client's rate and CPU seconds (utime+stime) per GiB, the ratios,
# the idle footprint of both connected clients (RSS, threads) and the load average beside each.
#   bench/ssh_forward/run.sh [MiB per transfer, default 4096] [rounds, default 2] [ciphers...]
# Default ciphers: aes128-gcm@openssh.com chacha20-poly1305@openssh.com. Needs root (sshd and a
# throw-away account). KIVO_BENCH_STAT=1 adds system calls, context switches and page faults per GiB
# of both clients (perf stat). KIVO_BENCH_PERF=1 records `perf record -g` of our client into the folder
# named by KIVO_BENCH_PERF_DIR (default /tmp) while it moves data.
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-4096}
rounds=${2:-2}
shift $(($# < 2 ? $# : 2))
ciphers=("$@")
[ ${#ciphers[@]} -gt 0 ] || ciphers=(aes128-gcm@openssh.com chacha20-poly1305@openssh.com)
build=build/bench-release
user=kivo-ssh-bench
py=/usr/bin/python3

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

free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened"; exit 1; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # clock ticks, user + system
tick=$(getconf CLK_TCK)

. bench/lib/node.sh
iperf_port=$(free_port)
node_user=$user node_passwords=no start_sshd_node "$(IFS=,; echo "${ciphers[*]}")"
iperf3 -s -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$iperf_port"

# A forward's port can be open on sshd before the client serves it: probe with small transfers
# until one goes through, so no measured round fails on that.
passes_bytes() {
  for _ in $(seq 50); do iperf3 -c 127.0.0.1 -p "$1" -n 64K >/dev/null 2>&1 && return 0; sleep 0.2; done
  echo "forward on port $1 never passed bytes"; exit 1
}

# One fixed-size transfer through port $2 while watching pid $3; prints "Gbit/s cpu-s/GiB" and,
# with KIVO_BENCH_STAT=1, the client's system calls, context switches and page faults per GiB (perf stat).
transfer() {
  local dir=$1 port=$2 pid=$3 args="" c0 c1 out stat_pid="" stat_file=""
  [ "$dir" = reverse ] && args="-R"
  if [ -n "${KIVO_BENCH_STAT:-}" ]; then
    stat_file=$(mktemp -p "$tmp")
    perf stat -x, -e raw_syscalls:sys_enter,context-switches,page-faults -p "$pid" -o "$stat_file" &
    stat_pid=$!
    sleep 0.2
  fi
  c0=$(cpu "$pid")
  out=$(iperf3 -c 127.0.0.1 -p "$port" -n "${mib}M" -J $args)
  c1=$(cpu "$pid")
  if [ -n "$stat_pid" ]; then kill -INT "$stat_pid"; wait "$stat_pid" 2>/dev/null || true; fi
  $py -c 'import json,sys
r = json.loads(sys.argv[1])["end"]["sum_received"]
gib = r["bytes"] / 2**30
line = "%.2f %.3f" % (r["bits_per_second"] / 1e9, (int(sys.argv[2]) - int(sys.argv[3])) / int(sys.argv[4]) / gib)
if sys.argv[5]:
    counts = {f[2]: float(f[0]) for f in (l.split(",") for l in open(sys.argv[5])) if len(f) > 2 and f[0][:1].isdigit()}
    line += " %.0f %.0f %.0f" % tuple(counts.get(e, 0) / gib for e in ("raw_syscalls:sys_enter", "context-switches", "page-faults"))
print(line)' \
    "$out" "$c1" "$c0" "$tick" "$stat_file"
}

footprint() { awk '/^VmRSS/{r=$2} /^Threads/{t=$2} END{printf "%d KiB RSS, %d threads", r, t}' "/proc/$1/status"; }

first=1
for cipher in "${ciphers[@]}"; do
  fwd_openssh=$(free_port)
  fwd_ours=$(free_port)
  ssh -N -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -o Ciphers="$cipher" -o ExitOnForwardFailure=yes -i "$tmp/client" -p "$ssh_port" \
    -R "127.0.0.1:$fwd_openssh:127.0.0.1:$iperf_port" "$user@127.0.0.1" &
  ssh_pid=$!
  pids+=($ssh_pid)
  "$bin" "$ssh_port" "$user" "$tmp/client" "$tmp/host.pub" "$fwd_ours" "$iperf_port" "$cipher" >"$tmp/ours.log" 2>&1 &
  ours_pid=$!
  pids+=($ours_pid)
  wait_port "$fwd_openssh"
  wait_port "$fwd_ours"
  if [ $first = 1 ]; then
    sleep 1
    echo "idle, connected: OpenSSH ssh -N -R $(footprint $ssh_pid); kivo $(footprint $ours_pid)   load $(load)"
    first=0
  fi
  passes_bytes "$fwd_openssh"
  passes_bytes "$fwd_ours"
  perf_pid=""
  if [ -n "${KIVO_BENCH_PERF:-}" ]; then
    perf record -g -o "${KIVO_BENCH_PERF_DIR:-/tmp}/ssh_forward.${cipher%%@*}.perf.data" -p "$ours_pid" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  for dir in forward reverse; do
    summary=$(mktemp -p "$tmp")
    for r in $(seq "$rounds"); do
      read -r o_rate o_cpu o_sys o_cs o_pf < <(transfer "$dir" "$fwd_openssh" "$ssh_pid")
      read -r k_rate k_cpu k_sys k_cs k_pf < <(transfer "$dir" "$fwd_ours" "$ours_pid")
      extra=""
      [ -z "${KIVO_BENCH_STAT:-}" ] || extra=" | per GiB: syscalls OpenSSH $o_sys vs kivo $k_sys, context switches $o_cs vs $k_cs, page faults $o_pf vs $k_pf"
      echo "$cipher $dir round $r (${mib} MiB): OpenSSH $o_rate Gbit/s $o_cpu CPU s/GiB; kivo $k_rate Gbit/s $k_cpu CPU s/GiB$extra   load $(load)"
      echo "$o_rate $o_cpu $k_rate $k_cpu" >>"$summary"
    done
    $py - "$summary" "$cipher" "$dir" "$(load)" <<'PY'
import sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
med = lambda xs: sorted(xs)[len(xs) // 2] if len(xs) % 2 else sum(sorted(xs)[len(xs) // 2 - 1:len(xs) // 2 + 1]) / 2
o_rate, o_cpu, k_rate, k_cpu = (med([r[i] for r in rows]) for i in range(4))
print(f"{sys.argv[2]} {sys.argv[3]} median: rate OpenSSH {o_rate:.2f} vs kivo {k_rate:.2f} Gbit/s = {k_rate / o_rate:.2f}x (goal >= 1.0x); "
      f"client CPU OpenSSH {o_cpu:.3f} vs kivo {k_cpu:.3f} s/GiB = {k_cpu / o_cpu:.2f}x (goal <= 0.75x)   load {sys.argv[4]}")
PY
  done
  [ -z "$perf_pid" ] || { kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; }
  kill "$ssh_pid" "$ours_pid" 2>/dev/null || true
  wait "$ssh_pid" "$ours_pid" 2>/dev/null || true
done
