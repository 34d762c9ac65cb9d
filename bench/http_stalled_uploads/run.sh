#!/usr/bin/env bash
# Memory of `kivo http` while visitors hold uploads open, through a loopback OpenSSH sshd acting as
# the tunnel node: each upload declares 45 MB, sends 44 MB and then nothing, to an upstream that
# reads what comes. Current and peak (VmHWM) RSS once every upload has sent its bytes, with capture
# on (goal: within inspectBytesLimit's 256 MiB + 64 MiB) and with --inspect=false, the load
# average beside each figure. The peak also holds what waited in the tunnel's channel windows
# (together at most 32 MiB per tunnel session), with or without capture.
# Then, with capture on, the inspector's readers beside them: the store is first filled with
# finished 45 MB text uploads; while the stalled uploads hold their bytes, 4 clients read
# /v1/history over and over and 10 watch /v1/watch, and 6 more 45 MB uploads finish (goal: within
# 256 MiB + 128 MiB).
#   bench/http_stalled_uploads/run.sh [uploads, default 20] [history readers, default 4] [watchers, default 10]
# Needs root (sshd and the throw-away account `kivo`, whose password is the one-time token).
set -euo pipefail
cd "$(dirname "$0")/../.."
uploads=${1:-20}
readers=${2:-4}
watchers=${3:-10}
token=bench-one-time-token
. bench/lib/nginx.sh
. bench/lib/node.sh
node_bench_init
# KIVO_BENCH_BIN names an already built kivo; otherwise a release build makes one.
release_build kivo
bin=${KIVO_BENCH_BIN:-build/bench-release/cmd/kivo/kivo}

start_sshd_node
start_node_service

# The upstream: reads each request's body as it comes, answers once it is whole.
up_port=$(free_port)
$py - "$up_port" <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def _any(self):
        left = int(self.headers.get("Content-Length") or 0)
        while left:
            b = self.rfile.read(min(left, 1 << 16))
            if not b: return
            left -= len(b)
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"ok")
    do_GET = do_POST = _any
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
pids+=($!)
wait_port "$up_port"

kivo_env=(env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/.config" KIVO_ADDR="http://127.0.0.1:$svc_port"
          KIVO_ANALYTICS_ADDR="http://127.0.0.1:9" KIVO_TOKEN=bench)

forward=0
for pass in true false readers; do
  inspect=$([ "$pass" = false ] && echo false || echo true)
  inspect_port=$(free_port)
  "${kivo_env[@]}" KIVO_INSPECT_ADDR="127.0.0.1:$inspect_port" "$bin" http "$up_port" --inspect="$inspect" \
    >"$tmp/kivo-$pass.log" 2>&1 &
  kivo_pid=$!
  pids+=($kivo_pid)
  forward=$((forward + 1))
  fwd=$(allocated "$forward")
  wait_port "$fwd"
  [ "$(curl -sf "http://127.0.0.1:$fwd/")" = "ok" ] || { echo "the tunnel does not answer"; cat "$tmp/kivo-$pass.log"; exit 1; }
  $py - "$fwd" "$kivo_pid" "$uploads" "$pass" "$inspect_port" "$readers" "$watchers" <<'PY'
import http.client, socket, sys, threading, time
port, pid, n, mode, iport, nreaders, nwatchers = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4],
                                                 int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]))
inspect = "false" if mode == "false" else "true"
declared, sent = 45_000_000, 44_000_000
sys.path.insert(0, "bench/lib")
from procstat import status_kib
kb = lambda field: status_kib(pid, field)  # noqa: E731
idle = kb("VmRSS")
chunk, socks = b"u" * (1 << 20), []
stop = threading.Event()
served = {"history": 0, "history_bytes": 0, "watch_bytes": 0}
def finished_upload():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.putrequest("POST", "/done")
    c.putheader("Content-Type", "text/plain")
    c.putheader("Content-Length", str(declared))
    c.endheaders()
    for off in range(0, declared, len(chunk)):
        c.send(chunk[:min(len(chunk), declared - off)])
    c.getresponse().read()
    c.close()
def history_reader():
    while not stop.is_set():
        c = http.client.HTTPConnection("127.0.0.1", iport, timeout=600)
        c.request("GET", "/v1/history")
        r = c.getresponse()
        while True:
            b = r.read(1 << 16)
            if not b: break
            served["history_bytes"] += len(b)
        served["history"] += 1
        c.close()
def watcher():
    while not stop.is_set():
        s = socket.create_connection(("127.0.0.1", iport))
        s.sendall(f"GET /v1/watch HTTP/1.1\r\nHost: 127.0.0.1:{iport}\r\n\r\n".encode())
        s.settimeout(1)
        while not stop.is_set():
            try:
                b = s.recv(1 << 16)
            except socket.timeout:
                continue
            if not b: break
            served["watch_bytes"] += len(b)
        s.close()
background = []
if mode == "readers":
    for _ in range(6): finished_upload()  # the store fills
    background = [threading.Thread(target=history_reader, daemon=True) for _ in range(nreaders)] + \
                 [threading.Thread(target=watcher, daemon=True) for _ in range(nwatchers)]
    for t in background: t.start()
def upload():
    s = socket.create_connection(("127.0.0.1", port))
    socks.append(s)
    s.sendall(f"POST /up HTTP/1.1\r\nHost: bench\r\nContent-Type: text/plain\r\nContent-Length: {declared}\r\n\r\n".encode())
    for off in range(0, sent, len(chunk)):
        s.sendall(chunk[:min(len(chunk), sent - off)])
threads = [threading.Thread(target=upload) for _ in range(n)]
for t in threads: t.start()
for t in threads: t.join()
if mode == "readers":
    for _ in range(6): finished_upload()  # large frames for the watchers, churn for the readers
# The bytes sent are on their way through sshd: RSS settles once kivo has them all.
last, steady = kb("VmRSS"), 0
while steady < 10:
    time.sleep(0.5)
    now = kb("VmRSS")
    steady = steady + 1 if abs(now - last) < 1024 else 0
    last = now
load = " ".join(open("/proc/loadavg").read().split()[:3])
goal = {"true": f" (goal <= {(256 + 64) * 1024} KiB)", "false": "", "readers": f" (goal <= {(256 + 128) * 1024} KiB)"}[mode]
what = {"true": "capture on ", "false": "capture off", "readers": f"capture on, {nreaders} history readers, {nwatchers} watchers"}[mode]
print(f"{what}: {n} stalled uploads, idle {idle} KiB, RSS {kb('VmRSS')} KiB, peak {kb('VmHWM')} KiB{goal}, load {load}")
if mode == "readers":
    print(f"  readers: {served['history']} history answers ({served['history_bytes'] >> 20} MiB), "
          f"watchers took {served['watch_bytes'] >> 20} MiB")
stop.set()
for s in socks: s.close()
PY
  kill "$kivo_pid"
  wait "$kivo_pid" 2>/dev/null || true
done
