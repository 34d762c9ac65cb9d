#!/usr/bin/env bash
# `kivo tcp` against OpenSSH's `ssh -R` on one loopback sshd acting as the tunnel node, same run,
# same cipher (sshd offers only that one):
#  - fixed-size iperf3 transfers (-n SIZE) through each forward, both ways, ROUNDS times each with
#    the two clients taking turns: rate, and the tunnel client's CPU seconds per GiB (utime+stime
#    from /proc; iperf3 and sshd count for neither); medians of the rounds beside the goals;
#  - idle RSS of a fresh `kivo tcp` (and a fresh `kivo http`) against a fresh `ssh -N -R`, with the
#    breakdown: RSS by kind, threads, the mappings that hold the most (bench/lib/footprint.py);
#  - RSS growth with 100 open forwarded connections, for both;
#  - RSS after 100 connections that each moved 16 MiB both ways and closed, against the idle figure.
# The load average stands beside every figure: on a busy machine they are not results.
#   bench/tunnel/run.sh [size, default 2G] [rounds, default 3] [ciphers, default both AEAD ones]
# A size of 0 skips the transfers (the footprint alone). Ciphers are comma-separated; each gets its
# own sshd offering only that one.
# Needs root (sshd and the throw-away account `kivo`, whose password is the one-time token).
set -euo pipefail
cd "$(dirname "$0")/../.."
size=${1:-2G}
rounds=${2:-3}
ciphers=${3:-aes128-gcm@openssh.com,chacha20-poly1305@openssh.com}
# Goals, printed beside the figures.
goal_rate=1.0 goal_cpu=0.9 goal_idle=1.5 goal_closed_kib=2048
token=bench-one-time-token
. bench/lib/nginx.sh
. bench/lib/node.sh

# KIVO_BENCH_BIN names an already built kivo; otherwise a release build makes one.
if [ -z "${KIVO_BENCH_PART:-}" ]; then
  release_build kivo
  export KIVO_BENCH_BIN=${KIVO_BENCH_BIN:-$PWD/build/bench-release/cmd/kivo/kivo}
  [ "$(id -u)" -eq 0 ] || { echo "needs root (sshd and a test account)"; exit 1; }
  # The transfers, one run (and one sshd) per cipher, then the footprint with the first cipher.
  if [ "$size" != 0 ]; then
    for c in ${ciphers//,/ }; do KIVO_BENCH_PART=transfers "$0" "$size" "$rounds" "$c"; done
  fi
  KIVO_BENCH_PART=memory exec "$0" 0 "$rounds" "${ciphers%%,*}"
fi
bin=$KIVO_BENCH_BIN
cipher=$ciphers
node_bench_init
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
# Starts `kivo tcp` (its log in $2) and `ssh -R` in front of local port $1 and waits for both
# forwards: sets pair_kivo, pair_fwd_kivo, pair_ssh and pair_fwd_ssh.
pair_in_front() {
  "${kivo_env[@]}" "$bin" tcp "$1" >"$2" 2>&1 &
  pair_kivo=$!
  pids+=($pair_kivo)
  forwards=$((forwards + 1))
  pair_fwd_kivo=$(allocated $forwards)
  wait_port "$pair_fwd_kivo"
  pair_fwd_ssh=$(free_port)
  ssh_r "$pair_fwd_ssh" "$1"
  pair_ssh=$!
  pids+=($pair_ssh)
  wait_port "$pair_fwd_ssh"
}
if [ "$KIVO_BENCH_PART" = transfers ]; then
# --- the two tunnels to the iperf3 server.
pair_in_front "$iperf_port" "$tmp/kivo.log"
kivo_pid=$pair_kivo fwd_kivo=$pair_fwd_kivo ssh_pid=$pair_ssh fwd_ssh=$pair_fwd_ssh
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
echo "kivo tcp vs ssh -R, cipher $cipher, $size per transfer, $rounds rounds each way (sender's rate; CPU of the tunnel client only)"
med() { $py -c 'import statistics, sys; print("%.2f" % statistics.median(map(float, sys.argv[1:])))' "$@"; }
ratio() { $py -c "import sys; a, b = map(float, sys.argv[1:]); print('%.2f' % (a / b) if b > 0 else 'n/a')" "$1" "$2"; }
for dir in visitor-to-local local-to-visitor; do
  args=""; [ "$dir" = local-to-visitor ] && args="-R"
  transfer "$fwd_ssh" "$ssh_pid" "$args" >/dev/null  # warm-up: both reach steady windows first
  transfer "$fwd_kivo" "$kivo_pid" "$args" >/dev/null
  srs=() scs=() krs=() kcs=()
  for r in $(seq "$rounds"); do
    read -r sr sg sc <<<"$(transfer "$fwd_ssh" "$ssh_pid" "$args")"
    sl=$(load)
    read -r kr kg kc <<<"$(transfer "$fwd_kivo" "$kivo_pid" "$args")"
    kl=$(load)
    srs+=("$sr") scs+=("$sc") krs+=("$kr") kcs+=("$kc")
    printf '%s round %d: ssh -R %s Gbit/s, %s CPU s/GiB (load %s) | kivo tcp %s Gbit/s, %s CPU s/GiB (load %s) | rate %sx, CPU/GiB %sx\n' \
      "$dir" "$r" "$sr" "$sc" "$sl" "$kr" "$kc" "$kl" "$(ratio "$kr" "$sr")" "$(ratio "$kc" "$sc")"
  done
  msr=$(med "${srs[@]}") msc=$(med "${scs[@]}") mkr=$(med "${krs[@]}") mkc=$(med "${kcs[@]}")
  printf '%s median of %d, %s: ssh -R %s Gbit/s, %s CPU s/GiB | kivo tcp %s Gbit/s, %s CPU s/GiB | rate %sx (goal >= %sx), CPU/GiB %sx (goal <= %sx), load %s\n' \
    "$dir" "$rounds" "$cipher" "$msr" "$msc" "$mkr" "$mkc" "$(ratio "$mkr" "$msr")" "$goal_rate" \
    "$(ratio "$mkc" "$msc")" "$goal_cpu" "$(load)"
  if [ -n "${KIVO_BENCH_PERF:-}" ]; then
    # One more kivo transfer with the client under perf: sampling shares (valid under load too) and
    # system calls, context switches and page faults per GiB.
    perf record -q -F 999 -g -p "$kivo_pid" -o "$tmp/perf.$dir" 2>/dev/null &
    rec=$!
    perf stat -x, -e raw_syscalls:sys_enter,context-switches,page-faults -p "$kivo_pid" -o "$tmp/stat.$dir" 2>/dev/null &
    st=$!
    read -r _ kg _ <<<"$(transfer "$fwd_kivo" "$kivo_pid" "$args")"
    kill -INT "$rec" "$st"; wait "$rec" "$st" 2>/dev/null || true
    echo "kivo tcp under perf, $dir, $cipher: per GiB" \
      "$(awk -F, -v g="$kg" '$1 ~ /^[0-9]/ {printf "%s %.0f, ", $3, $1 / g}' "$tmp/stat.$dir")"
    perf report -i "$tmp/perf.$dir" --no-children --sort dso --stdio -g none 2>/dev/null | grep -E '^ +[0-9]' | head -8 | cut -c1-100
    perf report -i "$tmp/perf.$dir" --no-children --sort dso,symbol --stdio -g none 2>/dev/null | grep -E '^ +[0-9]' | head -25 | cut -c1-140
  fi
done
exit 0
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
pair_in_front "$hold_port" "$tmp/mem.log"
mem_kivo=$pair_kivo fwd_mem_kivo=$pair_fwd_kivo mem_ssh=$pair_ssh fwd_mem_ssh=$pair_fwd_ssh
sleep 3  # settled: the workers of kivo's connect calls leave after 2 s without work
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
pss() { awk '/^Pss:/{print $2}' "/proc/$1/smaps_rollup"; }
idle_k=$(rss $mem_kivo) idle_s=$(rss $mem_ssh)
echo "idle RSS: kivo tcp ${idle_k} KiB, ssh -N -R ${idle_s} KiB, ratio $($py -c "print('%.2f' % ($idle_k / $idle_s))")x (goal <= ${goal_idle}x), load $(load)"
pk=$(pss $mem_kivo) ps_=$(pss $mem_ssh)
echo "idle PSS: kivo tcp ${pk} KiB, ssh -N -R ${ps_} KiB, ratio $($py -c "print('%.2f' % ($pk / $ps_))")x (goal <= ${goal_idle}x), load $(load)"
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

# --- memory given back: fresh tunnels to a server that trades 16 MiB each way with every
# connection; 100 connections at once, all closed, then RSS against the same process's idle figure.
trade_port=$(free_port)
$py - "$trade_port" <<'PY' &
import socket, sys, threading
n = 16 << 20
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(512)
def serve(c):
    # The port probes (wait_port) connect and close without a byte: answering them would only
    # break a pipe. An exchange starts with the peer's first bytes; one cut short says so.
    d = c.recv(1 << 20)
    if not d:
        c.close(); return
    def send():
        try: c.sendall(bytes(n))
        except OSError as e: print("exchange cut while sending: %s" % e, flush=True)
    w = threading.Thread(target=send); w.start()
    left = n - len(d)
    while left:
        d = c.recv(min(left, 1 << 20))
        if not d: break
        left -= len(d)
    w.join(); c.close()
    if left: print("exchange cut: received %d of %d bytes" % (n - left, n), flush=True)
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
pids+=($!)
wait_port "$trade_port"
pair_in_front "$trade_port" "$tmp/trade.log"
trade_kivo=$pair_kivo fwd_trade_kivo=$pair_fwd_kivo trade_ssh=$pair_ssh fwd_trade_ssh=$pair_fwd_ssh
sleep 3
before_k=$(rss $trade_kivo) before_s=$(rss $trade_ssh)
for port in "$fwd_trade_kivo" "$fwd_trade_ssh"; do
  $py - "$port" <<'PY'
import socket, sys, threading
n = 16 << 20
def one():
    # The server closes once it has all; closing first could cut off bytes still on their way.
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    w = threading.Thread(target=c.sendall, args=(bytes(n),)); w.start()
    got = 0
    while True:
        d = c.recv(1 << 20)
        if not d: break
        got += len(d)
    w.join(); c.close()
    if got != n: print("short read: %d of %d bytes" % (got, n))
ts = [threading.Thread(target=one) for _ in range(100)]
for t in ts: t.start()
for t in ts: t.join()
PY
done
sleep 3  # buffers are given back after a second without traffic
after_k=$(rss $trade_kivo) after_s=$(rss $trade_ssh)
$py bench/lib/footprint.py "kivo tcp after=$trade_kivo" "ssh -N -R after=$trade_ssh"
echo "RSS after 100 connections with 16 MiB each way, closed: kivo tcp ${after_k} KiB (idle ${before_k}, $((after_k - before_k)) KiB," \
  "goal within ${goal_closed_kib}), ssh -N -R ${after_s} KiB (idle ${before_s}, $((after_s - before_s)) KiB), load $(load)"
