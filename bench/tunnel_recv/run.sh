#!/usr/bin/env bash
# Memory toward local services that do not read: `kivo tcp` against OpenSSH's `ssh -R` on one
# loopback sshd acting as the tunnel node, each in front of its own local service that accepts and
# never reads. CONNS visitor connections per tunnel each try to send SIZE into it; once nothing moves
# any more: RSS growth over the tunnel client's idle figure (goal for kivo: at most the receive total,
# 32 MiB, + 8 MB), its peak (VmHWM), the bytes the visitors got in, and the tunnel client's CPU
# seconds; then the visitors and the service close every connection and RSS is taken again (goal:
# within 2 MB of the start).
# The load average stands beside every figure: on a busy machine they are not results.
#   bench/tunnel_recv/run.sh [conns, default 10] [size in MiB, default 64] [cipher, default aes128-gcm@openssh.com]
# Needs root (sshd and the throw-away account `kivo`, whose password is the one-time token).
set -euo pipefail
cd "$(dirname "$0")/../.."
conns=${1:-10}
size_mib=${2:-64}
cipher=${3:-aes128-gcm@openssh.com}
goal_growth_kib=$((32 * 1024 + 8000000 / 1024)) goal_closed_kib=2048
token=bench-one-time-token
. bench/lib/nginx.sh
. bench/lib/node.sh
node_bench_init
# KIVO_BENCH_BIN names an already built kivo; otherwise a release build makes one.
release_build kivo
bin=${KIVO_BENCH_BIN:-$PWD/build/bench-release/cmd/kivo/kivo}

start_sshd_node "$cipher"
start_node_service
kivo_env=(env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/.config" KIVO_ADDR="http://127.0.0.1:$svc_port"
          KIVO_ANALYTICS_ADDR="http://127.0.0.1:9" KIVO_TOKEN=bench)

# A local service that takes every connection and reads nothing (one per tunnel), and closes them
# all on SIGUSR1; sets sink_port and sink_pid.
sink() {
  sink_port=$(free_port)
  $py - "$sink_port" >/dev/null 2>&1 <<'PY' &
import signal, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(512)
held = []
def close_all(*_):
    while held: held.pop().close()
signal.signal(signal.SIGUSR1, close_all)
while True:
    c, _ = s.accept(); held.append(c)
PY
  sink_pid=$!
  pids+=($sink_pid)
  wait_port "$sink_port"
}
sink; sink_kivo=$sink_port sink_kivo_pid=$sink_pid
sink; sink_ssh=$sink_port sink_ssh_pid=$sink_pid

"${kivo_env[@]}" "$bin" tcp "$sink_kivo" >"$tmp/kivo.log" 2>&1 &
kivo_pid=$!
pids+=($kivo_pid)
fwd_kivo=$(allocated 1)
wait_port "$fwd_kivo"
start_ssh_r "$sink_ssh" -c "$cipher"
sleep 3  # settled: the workers of kivo's connect calls leave after 2 s without work

echo "$conns connections per tunnel, ${size_mib} MiB sent into each toward a local service that reads nothing, cipher $cipher"
for who in "kivo tcp=$kivo_pid=$fwd_kivo=$sink_kivo_pid" "ssh -R=$ssh_pid=$fwd_ssh=$sink_ssh_pid"; do
  IFS== read -r label pid port service <<<"$who"
  $py - "$label" "$pid" "$port" "$conns" "$size_mib" "$goal_growth_kib" "$goal_closed_kib" "$(getconf CLK_TCK)" "$service" <<'PY'
import os, select, signal, socket, sys, time
label, pid, port, conns, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]) << 20
goal_growth, goal_closed, hz, service = int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8]), int(sys.argv[9])
sys.path.insert(0, "bench/lib")
from procstat import cpu_seconds, load, status_kib
kb = lambda field: status_kib(pid, field)  # noqa: E731
cpu = lambda: cpu_seconds(pid)  # noqa: E731
start, cpu0 = kb("VmRSS"), cpu()
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(conns)]
for s in socks: s.setblocking(False)
sent = {s: 0 for s in socks}
chunk = b"v" * (1 << 20)
peak, last_move = start, time.monotonic()
# Send until every connection has sent it all or nothing has moved for 5 s.
while time.monotonic() - last_move < 5:
    busy = [s for s in socks if sent[s] < size]
    if not busy: break
    _, w, _ = select.select([], busy, [], 0.5)
    for s in w:
        try:
            n = s.send(chunk[: min(len(chunk), size - sent[s])])
        except BlockingIOError:
            continue
        if n:
            sent[s] += n
            last_move = time.monotonic()
    peak = max(peak, kb("VmRSS"))
def settle():
    """RSS once it has not changed for 3 s (what is on its way through sshd has arrived)."""
    global peak
    last, since = kb("VmRSS"), time.monotonic()
    while time.monotonic() - since < 3:
        time.sleep(0.25)
        now = kb("VmRSS")
        peak = max(peak, now)
        if abs(now - last) > 64:
            last, since = now, time.monotonic()
    return last
held = settle()
moved = sum(sent.values())
print(f"{label}: the visitors got {moved / (1 << 20):.1f} MiB in; RSS idle {start} KiB, "
      f"now {held} KiB (+{held - start} KiB), peak seen +{peak - start} KiB, VmHWM {kb('VmHWM')} KiB; "
      f"goal for kivo +{goal_growth} KiB; CPU {cpu() - cpu0:.2f} s; load {load()}")
# Both ends give up: the visitors, then the service (bytes still on their way hold a channel open
# until one of its ends is gone).
for s in socks: s.close()
os.kill(service, signal.SIGUSR1)
time.sleep(2)  # channel buffers are given back after a second without traffic
after = settle()
print(f"{label}: after the {conns} connections closed RSS {after} KiB ({after - start:+d} KiB against idle, "
      f"goal for kivo within {goal_closed} KiB); load {load()}")
PY
done
