#!/usr/bin/env bash
# Soak: `kivo tcp` and OpenSSH's `ssh -R` (ServerAliveInterval 5, ServerAliveCountMax 3: the same
# 15 s bound as kivo's keep-alive) side by side through one loopback OpenSSH sshd as the node, each
# in front of its own local application, under the same load at the same time: CONNS concurrent
# connections per tunnel, each running 3 to 30 bursts of 64 KiB to 8 MiB both ways with pauses of
# 0.8 to 1.3 s, every byte checked and every socket giving up after 60 s without progress
# (bench/tunnel_soak/soak.py), for SECONDS. Per cipher and client it prints: connections exact /
# stalled / cut / wrong (and how many the local application gave up on), bytes moved each way (kivo
# against ssh -R), the round trip of a 24-byte ping sent every second on one more connection beside
# the busy ones (p50/p99/max), the client's CPU seconds per GB moved, sessions lost (kivo: keep-alive
# time-outs and reconnects in its log; ssh -R: whether it exited), the load average, and the peak of
# the kernel's TCP memory against its pressure mark.
#   bench/tunnel_soak/run.sh [conns, default 200] [seconds, default 120] [ciphers, default both AEAD ones]
# KIVO_SOAK_SPIN=1: two spinning processes per core run beside it all (a loaded machine), ended by
# PID at the end. KIVO_SOAK_BUSY=1: the connections send 8 MiB each way back to back without pauses
# (saturated channels), for the ping beside them; with conns 1, one saturated channel.
# Needs root (sshd and the throw-away account `kivo`). KIVO_BENCH_BIN names an already built kivo.
set -euo pipefail
cd "$(dirname "$0")/../.."
conns=${1:-200}
seconds=${2:-120}
ciphers=${3:-aes128-gcm@openssh.com,chacha20-poly1305@openssh.com}
token=bench-one-time-token
. bench/lib/nginx.sh
. bench/lib/node.sh

release_build kivo
bin=${KIVO_BENCH_BIN:-$PWD/build/bench-release/cmd/kivo/kivo}
if [ -z "${KIVO_SOAK_CIPHER:-}" ]; then
  for c in ${ciphers//,/ }; do KIVO_SOAK_CIPHER=$c "$0" "$conns" "$seconds"; done
  exit 0
fi
cipher=$KIVO_SOAK_CIPHER
node_bench_init

start_sshd_node "$cipher"
start_node_service
# Load comes from $procs processes per side (python does one core each): the local applications of
# a tunnel share one port.
procs=$((conns < 4 ? conns : 4))
for a in kivo ssh; do
  : >"$tmp/gaveup.$a"
  $py bench/tunnel_soak/soak.py app 0 "$tmp/gaveup.$a" >"$tmp/app.$a" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$tmp/app.$a" ] && break; sleep 0.1; done
  for _ in $(seq 2 $procs); do
    $py bench/tunnel_soak/soak.py app "$(head -1 "$tmp/app.$a")" "$tmp/gaveup.$a" >/dev/null &
    pids+=($!)
  done
done
app_kivo=$(head -1 "$tmp/app.kivo")
app_ssh=$(head -1 "$tmp/app.ssh")

env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/.config" KIVO_ADDR="http://127.0.0.1:$svc_port" \
  KIVO_ANALYTICS_ADDR="http://127.0.0.1:9" KIVO_TOKEN=bench "$bin" tcp "127.0.0.1:$app_kivo" --log-level debug \
  >"$tmp/kivo.log" 2>&1 &
kivo_pid=$!
pids+=($kivo_pid)
fwd_kivo=$(allocated 1)
wait_port "$fwd_kivo"
start_ssh_r "$app_ssh" -o ServerAliveInterval=5 -o ServerAliveCountMax=3 -c "$cipher"

spin=()
if [ -n "${KIVO_SOAK_SPIN:-}" ]; then
  for _ in $(seq $((2 * $(nproc)))); do
    sh -c 'while :; do :; done' &
    spin+=($!)
    pids+=($!)
  done
fi
echo "soak, $cipher: $conns connections per tunnel for ${seconds}s, kivo tcp beside ssh -R through one sshd${spin:+, ${#spin[@]} spinning processes beside} (load $(load))"
cpu0_kivo=$(ticks "/proc/$kivo_pid/stat")
cpu0_ssh=$(ticks "/proc/$ssh_pid/stat")
# The kernel's TCP memory, sampled each second: past the pressure mark (tcp_mem's middle figure) it
# shrinks every socket's windows and stalls of many seconds follow for both clients, so a run that
# passed it measures the machine rather than the tunnels.
( peak=0; while :; do m=$(awk '/^TCP:/{print $NF}' /proc/net/sockstat); [ "$m" -gt "$peak" ] && peak=$m && echo "$peak" >"$tmp/tcpmem"; sleep 1; done ) &
mem_pid=$!
pids+=($mem_pid)
load_pids=()
for side in kivo:$fwd_kivo ssh:$fwd_ssh; do
  for i in $(seq $procs); do
    $py bench/tunnel_soak/soak.py visitors "${side#*:}" $((conns / procs)) "$seconds" "$tmp/${side%%:*}.$i.json" ${KIVO_SOAK_BUSY:+busy} &
    load_pids+=($!)
  done
  $py bench/tunnel_soak/soak.py ping "${side#*:}" "$seconds" "$tmp/${side%%:*}.ping.json" &
  load_pids+=($!)
done
wait "${load_pids[@]}"
cpu1_kivo=$(ticks "/proc/$kivo_pid/stat" 2>/dev/null || echo "$cpu0_kivo")
cpu1_ssh=$(ticks "/proc/$ssh_pid/stat" 2>/dev/null || echo "$cpu0_ssh")
end_load=$(load)
kill "$mem_pid" 2>/dev/null || true
for p in "${spin[@]}"; do kill "$p" 2>/dev/null || true; done
sum() {  # side, CPU ticks used: the visitors' figures together, and the ping's
  $py - "$tmp" "$1" "$2" "$hz" <<'PY'
import glob, json, sys
tmp, side, ticks, hz = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
t = {"opened": 0, "exact": 0, "stalled": 0, "cut": 0, "wrong": 0, "bursts": 0, "up": 0, "down": 0}
errors = {}
for f in glob.glob("%s/%s.[0-9]*.json" % (tmp, side)):
    d = json.load(open(f))
    for k in t:
        t[k] += d[k]
    for k, v in d["errors"].items():
        errors[k] = errors.get(k, 0) + v
gaveup = sum(1 for _ in open("%s/gaveup.%s" % (tmp, side)))
ping = json.load(open("%s/%s.ping.json" % (tmp, side)))
gb = (t["up"] + t["down"]) / 1e9
json.dump({"gb": gb}, open("%s/%s.sum.json" % (tmp, side), "w"))
print("connections %d: %d exact, %d stalled, %d cut, %d wrong (application gave up on %d); %d bursts; "
      "%.2f GB up, %.2f GB down; ping ms p50 %s p99 %s max %s (%d%s); CPU %.1f s, %.1f s per GB%s" % (
    t["opened"], t["exact"], t["stalled"], t["cut"], t["wrong"], gaveup, t["bursts"], t["up"] / 1e9,
    t["down"] / 1e9, ping["p50"], ping["p99"], ping["max"], ping["n"], ", stalled" if ping["stalled"] else "",
    ticks / hz, ticks / hz / gb if gb else float("nan"),
    ("; errors: %s" % dict(sorted(errors.items(), key=lambda e: -e[1])[:5])) if errors else ""))
PY
}
kivo_alive=yes ssh_alive=yes
kill -0 "$kivo_pid" 2>/dev/null || kivo_alive=no
kill -0 "$ssh_pid" 2>/dev/null || ssh_alive=no
lost_kivo=$(grep -c -E "keepalive timed out|SSH keepalive failed|Attempting reconnect" "$tmp/kivo.log" || true)
rss_kivo=$(awk '/VmHWM/{print $2}' "/proc/$kivo_pid/status" 2>/dev/null || echo "?")
echo "kivo tcp: $(sum kivo $((cpu1_kivo - cpu0_kivo))) | sessions lost: $lost_kivo | running: $kivo_alive | peak RSS ${rss_kivo} kB"
echo "ssh -R:   $(sum ssh $((cpu1_ssh - cpu0_ssh))) | running: $ssh_alive$(grep -q . "$tmp/ssh.log" && echo " | ssh said: $(tail -2 "$tmp/ssh.log" | tr '\n' ' ')")"
$py - "$tmp" <<'PY'
import json, sys
k, s = (json.load(open("%s/%s.sum.json" % (sys.argv[1], side)))["gb"] for side in ("kivo", "ssh"))
print("bytes moved, kivo / ssh -R: %.2f" % (k / s if s else float("nan")))
PY
grep -E "keepalive timed out|Connection restored" "$tmp/kivo.log" | head -5 || true
echo "kernel TCP memory: peak $(cat "$tmp/tcpmem" 2>/dev/null || echo 0) pages, pressure from $(awk '{print $2}' /proc/sys/net/ipv4/tcp_mem)"
echo "(load at the end $end_load; now $(load))"
