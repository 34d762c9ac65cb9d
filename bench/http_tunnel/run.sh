#!/usr/bin/env bash
# `kivo http` against the standard tools doing the same job, in one run, wrk -c64 each:
#  (a) kivo http's local server (the whole middleware chain with request capture on; its port
#      from `ss -ltnp`) against nginx proxy_pass, both in front of one nginx upstream;
#  (b) visitors through a loopback OpenSSH sshd acting as the tunnel node: kivo http's tunnel
#      against `ssh -R` to the nginx proxy, on the same sshd;
#  (c) what capture costs the tunnel: kivo http through the same sshd with capture on (the
#      default) against a second kivo http with --inspect=false (goal: at most 1.3x the CPU per
#      request);
#  and the idle RSS of `kivo http 8080` against `ssh -N -R`.
# Requests per second, CPU time per request of the process under test (the upstream and sshd
# count for neither) and the load average beside every figure: on a busy machine they are not
# results.
#   bench/http_tunnel/run.sh [seconds per round, default 10] [rounds, default 3]
# Needs root (sshd and the throw-away account `kivo`, whose password is the one-time token).
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
rounds=${2:-3}
token=bench-one-time-token
. bench/lib/nginx.sh
. bench/lib/node.sh
node_bench_init
# KIVO_BENCH_BIN names an already built kivo; otherwise a release build makes one.
release_build kivo
bin=${KIVO_BENCH_BIN:-build/bench-release/cmd/kivo/kivo}

# --- nginx: the upstream, and nginx's own reverse proxy to it.
start_nginx_pair 256

# --- a loopback sshd as the tunnel node, and the stand-in service sending connects to it.
start_sshd_node
start_node_service

kivo_env=(env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/.config" KIVO_ADDR="http://127.0.0.1:$svc_port"
          KIVO_ANALYTICS_ADDR="http://127.0.0.1:9" KIVO_TOKEN=bench KIVO_INSPECT_ADDR="127.0.0.1:$(free_port)")

# --- kivo http in front of the upstream, and OpenSSH's reverse forward to the nginx proxy.
"${kivo_env[@]}" "$bin" http "$up_port" >"$tmp/kivo.log" 2>&1 &
kivo_pid=$!
pids+=($kivo_pid)
fwd_kivo=$(allocated 1)
wait_port "$fwd_kivo"
start_ssh_r "$ngx_port"
# The same with capture off: the second forward of sshd.
"${kivo_env[@]}" "$bin" http "$up_port" --inspect=false >"$tmp/kivo-off.log" 2>&1 &
off_pid=$!
pids+=($off_pid)
fwd_off=$(allocated 2)
wait_port "$fwd_off"
[ "$(curl -sf "http://127.0.0.1:$fwd_off/")" = "hello from upstream" ] || { echo "capture-off tunnel does not answer"; cat "$tmp/kivo-off.log"; exit 1; }
# kivo's local server: the listener of the kivo process that is neither the inspector nor anything else.
inspect_port=$(grep -o 'Web Interface: http://127.0.0.1:[0-9]*' "$tmp/kivo.log" | head -1 | awk -F: '{print $NF}')
local_port=$(ss -ltnpH | awk -v pid="pid=$kivo_pid," '$0 ~ pid { n = split($4, a, ":"); print a[n] }' | grep -vx "$inspect_port" | head -1)
[ -n "$local_port" ] || { echo "kivo's local server not found"; cat "$tmp/kivo.log"; exit 1; }
for url in "http://127.0.0.1:$local_port/" "http://127.0.0.1:$fwd_kivo/" "http://127.0.0.1:$fwd_ssh/"; do
  [ "$(curl -sf "$url")" = "hello from upstream" ] || { echo "$url does not answer"; cat "$tmp/kivo.log"; exit 1; }
done

kivo_stats() { echo /proc/"$kivo_pid"/stat; }
off_stats() { echo /proc/"$off_pid"/stat; }
ssh_stats() { echo /proc/"$ssh_pid"/stat; }
# "<req/s> <requests> <CPU µs per request>" of one wrk -c64 run against $1, CPU of the processes $2 names.
run() {
  local t0 t1 out
  t0=$(ticks $($2))
  out=$(wrk -t4 -c64 -d"${3}s" "$1")
  t1=$(ticks $($2))
  echo "$out" | awk -v d=$((t1 - t0)) -v hz="$hz" '
    /requests in/ { n = $1 }
    /Requests\/sec/ { r = $2 }
    END { printf "%s %s %.1f\n", r, n, (n > 0 ? d * 1e6 / hz / n : 0) }'
}
compare() {  # label, ref label, ref url, ref stats, our url
  local label=$1 rlabel=$2 rurl=$3 rstats=$4 kurl=$5 rs=() ks=()
  run "$rurl" "$rstats" 2 >/dev/null
  run "$kurl" kivo_stats 2 >/dev/null
  for r in $(seq "$rounds"); do
    read -r rr rn rc <<<"$(run "$rurl" "$rstats" "$secs")"
    rl=$(load)
    read -r kr kn kc <<<"$(run "$kurl" kivo_stats "$secs")"
    kl=$(load)
    printf '%s round %d: %s %s req/s (%s µs CPU/req, load %s) | kivo http %s req/s (%s µs CPU/req, load %s)\n' \
      "$label" "$r" "$rlabel" "$rr" "$rc" "$rl" "$kr" "$kc" "$kl"
    rs+=("$rr") ks+=("$kr")
  done
  paste <(printf '%s\n' "${rs[@]}") <(printf '%s\n' "${ks[@]}") | awk -v l="$label" -v rl="$rlabel" -v load="$(load)" '
    { r += $1; k += $2; i++ }
    END { printf "%s mean: %s %.0f req/s, kivo http %.0f req/s, ratio %.3fx (goal >= 1.0x), load %s\n", l, rl, r / i, k / i, k / r, load }'
}
compare "(a) local server, capture on" "nginx proxy_pass" "http://127.0.0.1:$ngx_port/" ngx_stats "http://127.0.0.1:$local_port/"
compare "(b) through sshd" "ssh -R to nginx" "http://127.0.0.1:$fwd_ssh/" ssh_stats "http://127.0.0.1:$fwd_kivo/"

# (c): the two kivo processes in turn, each round both; CPU per request is what capture adds.
run "http://127.0.0.1:$fwd_kivo/" kivo_stats 2 >/dev/null
run "http://127.0.0.1:$fwd_off/" off_stats 2 >/dev/null
cs=() os=()
for r in $(seq "$rounds"); do
  read -r kr kn kc <<<"$(run "http://127.0.0.1:$fwd_kivo/" kivo_stats "$secs")"
  kl=$(load)
  read -r orr on oc <<<"$(run "http://127.0.0.1:$fwd_off/" off_stats "$secs")"
  ol=$(load)
  printf '(c) capture cost round %d: capture on %s req/s (%s µs CPU/req, load %s) | --inspect=false %s req/s (%s µs CPU/req, load %s)\n' \
    "$r" "$kr" "$kc" "$kl" "$orr" "$oc" "$ol"
  cs+=("$kc") os+=("$oc")
done
paste <(printf '%s\n' "${cs[@]}") <(printf '%s\n' "${os[@]}") | awk -v load="$(load)" '
  { c += $1; o += $2; i++ }
  END { printf "(c) capture cost mean: capture on %.1f µs CPU/req, --inspect=false %.1f µs CPU/req, ratio %.3fx (goal <= 1.3x), load %s\n", c / i, o / i, (o > 0 ? c / o : 0), load }'

# --- idle memory: a fresh `kivo http 8080` and a fresh `ssh -N -R`, nothing sent through either.
"${kivo_env[@]}" "$bin" http 8080 >"$tmp/idle.log" 2>&1 &
idle_kivo=$!
pids+=($idle_kivo)
wait_port "$(allocated 3)"
idle_fwd=$(free_port)
ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -i "$tmp/client" -p "$ssh_port" -R "127.0.0.1:$idle_fwd:127.0.0.1:8080" "kivo@127.0.0.1" &
idle_ssh=$!
pids+=($idle_ssh)
wait_port "$idle_fwd"
sleep 2
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
printf 'idle RSS: kivo http 8080 %s KiB, ssh -N -R %s KiB, load %s\n' "$(rss "$idle_kivo")" "$(rss "$idle_ssh")" "$(load)"
