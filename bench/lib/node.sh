# Shared by bench scripts that run a tunnel through a real node: a loopback OpenSSH sshd as the node
# (throw-away account `kivo`, keys in $tmp) and the stand-in service answering every connect request
# with that sshd. Source it after bench/lib/nginx.sh (free_port, wait_port), with `token` (the
# one-time token the connect answer carries) set, then call node_bench_init.

# Needs root: makes the account `kivo` with the token as its password; sets `tmp` (removed on exit
# unless KIVO_BENCH_KEEP is set), `pids` (the processes ended on exit) and `py`.
node_bench_init() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root (sshd and a test account)"; exit 1; }
  id -u kivo >/dev/null 2>&1 || useradd -M -d /nonexistent -s /usr/sbin/nologin kivo
  echo "kivo:$token" | chpasswd
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  pids=()
  py=/usr/bin/python3
  trap node_bench_cleanup EXIT
}
node_bench_cleanup() {
  exec 7>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KIVO_BENCH_KEEP:-}" ] || rm -rf "$tmp"
}

# Starts sshd on a free port (sets ssh_port); with ciphers (comma-separated), sshd offers only those.
# node_user (default kivo) is the one account it lets in; node_passwords=no turns password logins off.
start_sshd_node() {  # [ciphers]
  ssh_port=$(free_port)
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
PasswordAuthentication ${node_passwords:-yes}
PubkeyAuthentication yes
AuthorizedKeysFile $tmp/authorized_keys
AllowUsers ${node_user:-kivo}
AllowTcpForwarding yes
${1:+Ciphers $1}
LogLevel DEBUG1
CONF
  /usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
  pids+=($!)
  wait_port "$ssh_port"
}

# Starts the stand-in service (sets svc_port; fd 7 keeps its input open) scripted to send every
# connect request to that sshd.
start_node_service() {
  mkfifo "$tmp/svc.in"
  $py tests/fakes/service.py <"$tmp/svc.in" >"$tmp/svc.out" &
  pids+=($!)
  exec 7>"$tmp/svc.in"
  for _ in $(seq 50); do grep -q PORT "$tmp/svc.out" 2>/dev/null && break; sleep 0.1; done
  svc_port=$(awk '/PORT/{print $2}' "$tmp/svc.out")
  local answer
  answer=$($py - "$ssh_port" "$token" "$tmp/host.pub" <<'PY'
import json, sys
port, token, pub = sys.argv[1], sys.argv[2], open(sys.argv[3]).read().strip()
a = {"user_id": 7, "team_id": 3, "tunnel_id": 1001, "location": "ru", "version": "2", "token": token,
     "token_expires_at": "2030-01-01T00:00:00Z", "address": "127.0.0.1:" + port, "banner": "",
     "plan_name": "Free", "account_name": "Jane", "domain_name": "bench.example.test",
     "session_duration": 0, "endpoint_port": 0,
     "host_keys": [{"id": 1, "node_id": 1, "algorithm": "ssh-ed25519", "key": pub, "created_at": "2025-01-01T00:00:00Z"}]}
print(json.dumps({"method": "POST", "path": "/v1/connect", "replies": [{"status": 200, "body": a}] * 4}))
PY
)
  curl -sf -X POST --data "$answer" "http://127.0.0.1:$svc_port/_fake/script" >/dev/null
}

allocated() {  # nth "Allocated listen port" of sshd
  for _ in $(seq 100); do
    p=$(grep -o 'Allocated listen port [0-9]*' "$tmp/sshd.log" | sed -n "${1}p" | awk '{print $4}')
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.1
  done
  echo "no forward" >&2; exit 1
}

# OpenSSH's reverse forward through the node from a free port (sets fwd_ssh) to 127.0.0.1:TARGET, in
# the background (sets ssh_pid; its errors in $tmp/ssh.log), waited for. More ssh options may follow.
start_ssh_r() {  # target port, [ssh options...]
  fwd_ssh=$(free_port)
  ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -o ExitOnForwardFailure=yes -i "$tmp/client" -p "$ssh_port" "${@:2}" \
    -R "127.0.0.1:$fwd_ssh:127.0.0.1:$1" kivo@127.0.0.1 2>>"$tmp/ssh.log" &
  ssh_pid=$!
  pids+=($ssh_pid)
  wait_port "$fwd_ssh"
}
