#!/usr/bin/env bash
# Soak: `kivo tcp` and OpenSSH's `ssh -R` (ServerAliveInterval 5, ServerAliveCountMax 3: the same
# 15 s bound as kivo's keep-alive) side by side through one loopback OpenSSH sshd as the node, each
# in front of its own local application, under the same load at the same time: CONNS concurrent
# connections per tunnel, each running bursts of 64 KiB to 8 MiB both ways with pauses of 0.8 to
# 1.3 s, every byte checked (bench/tunnel_soak/soak.py), for SECONDS. Per cipher it prints, for both
# clients: connections opened / exact / failed, bursts, GB each way, sessions lost (kivo: keep-alive
# time-outs and reconnects in its log; ssh -R: whether it exited), the round trip of a 16-byte ping
# sent every second on one more connection beside the busy ones, and the load average.
#   bench/tunnel_soak/run.sh [conns, default 200] [seconds, default 300] [ciphers, default both AEAD ones]
# KIVO_SOAK_BUSY=1: the connections send 8 MiB each way back to back without pauses (saturated
# channels), for the ping beside them; with conns 1, one saturated channel.
# Needs root (sshd and the throw-away account `kivo`). KIVO_BENCH_BIN names an already built kivo.
set -euo pipefail
cd "$(dirname "$0")/../.."
conns=${1:-200}
seconds=${2:-300}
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
  $py bench/tunnel_soak/soak.py app >"$tmp/app.$a" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$tmp/app.$a" ] && break; sleep 0.1; done
  for _ in $(seq 2 $procs); do
    $py bench/tunnel_soak/soak.py app "$(head -1 "$tmp/app.$a")" >/dev/null &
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
fwd_ssh=$(free_port)
ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -o ExitOnForwardFailure=yes -o ServerAliveInterval=5 -o ServerAliveCountMax=3 -c "$cipher" -i "$tmp/client" \
  -p "$ssh_port" -R "127.0.0.1:$fwd_ssh:127.0.0.1:$app_ssh" kivo@127.0.0.1 2>"$tmp/ssh.log" &
ssh_pid=$!
pids+=($ssh_pid)
wait_port "$fwd_ssh"

echo "soak, $cipher: $conns connections per tunnel for ${seconds}s, kivo tcp beside ssh -R through one sshd (load $(load); $(uptime))"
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
sum() {  # side: the visitors' figures together, and the ping's
  $py - "$tmp" "$1" <<'PY'
import glob, json, sys
t = {"opened": 0, "exact": 0, "failed": 0, "bursts": 0, "up": 0, "down": 0}
errors = {}
for f in glob.glob("%s/%s.[0-9]*.json" % (sys.argv[1], sys.argv[2])):
    d = json.load(open(f))
    for k in t:
        t[k] += d[k]
    for k, v in d["errors"].items():
        errors[k] = errors.get(k, 0) + v
ping = json.load(open("%s/%s.ping.json" % (sys.argv[1], sys.argv[2])))
print("connections %d opened, %d exact, %d failed; %d bursts, %.1f GB up, %.1f GB down; ping RTT ms p50 %s p99 %s max %s (%d)%s" % (
    t["opened"], t["exact"], t["failed"], t["bursts"], t["up"] / 1e9, t["down"] / 1e9, ping["p50"], ping["p99"],
    ping["max"], ping["n"], ("; errors: %s" % dict(sorted(errors.items(), key=lambda e: -e[1])[:5])) if errors else ""))
PY
}
kivo_alive=yes ssh_alive=yes
kill -0 "$kivo_pid" 2>/dev/null || kivo_alive=no
kill -0 "$ssh_pid" 2>/dev/null || ssh_alive=no
lost_kivo=$(grep -c -E "keepalive timed out|SSH keepalive failed|Attempting reconnect" "$tmp/kivo.log" || true)
rss_kivo=$(awk '/VmHWM/{print $2}' "/proc/$kivo_pid/status" 2>/dev/null || echo "?")
echo "kivo tcp: $(sum kivo) | sessions lost: $lost_kivo | running: $kivo_alive | peak RSS ${rss_kivo} kB"
echo "ssh -R:   $(sum ssh) | running: $ssh_alive$(grep -q . "$tmp/ssh.log" && echo " | ssh said: $(tail -2 "$tmp/ssh.log" | tr '\n' ' ')")"
grep -E "keepalive timed out|Connection restored" "$tmp/kivo.log" | head -5 || true
echo "(load $(load); $(uptime))"
