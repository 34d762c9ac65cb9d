#!/usr/bin/env bash
# OpenSSH's sshd and the built-in server (bench/sshd/driver_main.cpp) on loopback in the same run:
# a file by sftp get/put and scp both ways per cipher, checked by sha256, with the server's CPU time
# per GiB; then session start (median of N `ssh … true`) and the first prompt byte with -tt.
#   bench/sshd/run.sh [MiB, default 1024] [sessions, default 50]   (as root, from any folder; builds what it runs)
# Needs root (sshd and a throw-away account). Prints the load average beside every figure.
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-1024}
sessions=${2:-50}
build=build/bench-release
user=kivo-ssh-bench
password=bench-$$-pw

bin=${KIVO_BENCH_BIN:-$build/bench/sshd/sshd_bench_driver}
if [ -z "${KIVO_BENCH_BIN:-}" ]; then
  export CCACHE_BASEDIR="$PWD"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF >/dev/null
  cmake --build "$build" --target sshd_bench_driver >/dev/null
fi
[ "$(id -u)" -eq 0 ] || { echo "needs root (sshd and a test account)"; exit 1; }
id -u "$user" >/dev/null 2>&1 || useradd -M -d /nonexistent -s /bin/sh "$user"
echo "$user:$password" | chpasswd

tmp=$(mktemp -d)
chmod 777 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
sshd_port=$(free_port)
ours_port=$(free_port)
ssh-keygen -q -N '' -t ed25519 -f "$tmp/host"
mkdir -p /run/sshd
cat >"$tmp/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $sshd_port
HostKey $tmp/host
PidFile none
UsePAM no
PasswordAuthentication yes
PubkeyAuthentication no
AllowUsers $user
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
/usr/sbin/sshd -D -f "$tmp/sshd_config" &
pids+=($!)
sshd_pid=$!
"$bin" "$ours_port" "$password" "$tmp" 2>/dev/null &
pids+=($!)
ours_pid=$!
printf '#!/bin/sh\necho %s\n' "$password" >"$tmp/askpass"
chmod 755 "$tmp/askpass"
export SSH_ASKPASS="$tmp/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=:0
opts=(-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
      -o PreferredAuthentications=password -o BatchMode=no)
sleep 0.5

echo "file ${mib} MiB, ${sessions} sessions; sshd $(sshd -V 2>&1 | head -1); load before: $(load)"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$tmp/src.bin"
chmod 644 "$tmp/src.bin"
want=$(sha256sum <"$tmp/src.bin" | cut -d' ' -f1)
cpu() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }  # clock ticks: own and reaped children (sshd forks per connection)
# sshd's per-connection processes count only once reaped: wait for them to go (at most 10 s).
settle() { for _ in $(seq 200); do pgrep -P "$1" >/dev/null || return 0; sleep 0.05; done; }
tick=$(getconf CLK_TCK)

# One transfer: name, server pid, command...; prints MiB/s and server CPU seconds per GiB.
measure() {
  local name=$1 pid=$2
  shift 2
  rm -f "$tmp/dst.bin"
  local c0 t0 t1 c1
  c0=$(cpu "$pid")
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 </dev/null
  t1=$(date +%s.%N)
  settle "$pid"
  c1=$(cpu "$pid")
  local got
  got=$(sha256sum <"$tmp/dst.bin" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "$name: sha256 mismatch"; exit 1; }
  awk -v n="$name" -v mib="$mib" -v t0="$t0" -v t1="$t1" -v c0="$c0" -v c1="$c1" -v tick="$tick" -v l="$(load)" \
    'BEGIN { s = t1 - t0; printf "%-34s %8.1f MiB/s  %6.2f s server CPU/GiB  (load %s)\n", n, mib / s, (c1 - c0) / tick / (mib / 1024), l }'
}

for cipher in aes128-gcm@openssh.com chacha20-poly1305@openssh.com; do
  for side in sshd ours; do
    if [ $side = sshd ]; then port=$sshd_port pid=$sshd_pid who=$user; else port=$ours_port pid=$ours_pid who=dev; fi
    c=(-c "$cipher")
    printf 'get %s/src.bin %s/dst.bin\n' "$tmp" "$tmp" >"$tmp/get.batch"
    printf 'put %s/src.bin %s/dst.bin\n' "$tmp" "$tmp" >"$tmp/put.batch"
    measure "$side $cipher sftp get" "$pid" sftp "${opts[@]}" "${c[@]}" -P "$port" -b "$tmp/get.batch" "$who@127.0.0.1"
    measure "$side $cipher sftp put" "$pid" sftp "${opts[@]}" "${c[@]}" -P "$port" -b "$tmp/put.batch" "$who@127.0.0.1"
    measure "$side $cipher scp up" "$pid" scp "${opts[@]}" "${c[@]}" -P "$port" "$tmp/src.bin" "$who@127.0.0.1:$tmp/dst.bin"
    measure "$side $cipher scp down" "$pid" scp "${opts[@]}" "${c[@]}" -P "$port" "$who@127.0.0.1:$tmp/src.bin" "$tmp/dst.bin"
  done
done

# Session start: median wall time of `ssh … true`, and of the first byte of an interactive shell.
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for side in sshd ours; do
  if [ $side = sshd ]; then port=$sshd_port who=$user; else port=$ours_port who=dev; fi
  for i in $(seq "$sessions"); do
    t0=$(date +%s%N)
    ssh "${opts[@]}" -p "$port" "$who@127.0.0.1" true </dev/null >/dev/null 2>&1
    echo $(( ($(date +%s%N) - t0) / 1000 ))
  done | median | awk -v s=$side -v l="$(load)" '{printf "%-34s %8.1f ms median ssh ... true  (load %s)\n", s " session start", $1 / 1000, l}'
  for i in $(seq 9); do
    /usr/bin/python3 - "$port" "$who" <<'PY'
import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp("ssh", ["ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                      "-o", "LogLevel=ERROR", "-o", "PreferredAuthentications=password", "-tt", "-p", sys.argv[1],
                      sys.argv[2] + "@127.0.0.1"])
t0 = time.monotonic()
seen = b""
while b"$ " not in seen and b"# " not in seen and time.monotonic() - t0 < 10:
    r, _, _ = select.select([fd], [], [], 0.05)
    if r:
        try:
            seen += os.read(fd, 4096)
        except OSError:
            break
print(int((time.monotonic() - t0) * 1e6))
os.kill(pid, 9)
os.waitpid(pid, 0)
PY
  done | median | awk -v s=$side -v l="$(load)" '{printf "%-34s %8.1f ms median to the first prompt  (load %s)\n", s " first prompt", $1 / 1000, l}'
done
