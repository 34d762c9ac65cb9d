#!/usr/bin/env bash
# Memory of the http command's WebDAV handler refusing at its 64 MiB total of dead properties: fill
# the total with PROPPATCHes of 15 values of 65,000 bytes (about 1 MB each), then send that many
# refused ones (507) from several connections at once. Two ways, each in its own process:
#   direct  the handler alone on a local listener (bench/webdav_memory's driver): what WebDAV keeps
#   tunnel  `kivo http --webdav --inspect=false` through a loopback OpenSSH sshd acting as the tunnel
#           node: the whole process, the tunnel's channel buffers included
#   capture the same with request capture on (the default): the refused bodies are captured too, up
#           to the capture store's own bound (inspectBytesLimit, 256 MiB by default), so its goal
#           adds that bound
# Prints RSS idle, once the total is held, and settled after the refusals (goal: idle + 64 MiB +
# 32 MiB), the peak (VmHWM), the process's CPU time per refused request, the load average beside them.
#   bench/webdav_memory/run.sh [refused requests, default 2000] [connections, default 16]
# KIVO_BENCH_MODES="direct" limits the ways. Needs root (sshd and the throw-away account `kivo`,
# whose password is the one-time token).
set -euo pipefail
cd "$(dirname "$0")/../.."
refusals=${1:-2000}
conns=${2:-16}
modes=${KIVO_BENCH_MODES:-direct tunnel capture}
token=bench-one-time-token
. bench/lib/nginx.sh
. bench/lib/node.sh
node_bench_init
# KIVO_BENCH_BIN / KIVO_BENCH_WEBDAV_BIN name an already built kivo / driver; otherwise a release
# build makes them.
release_build kivo
bin=${KIVO_BENCH_BIN:-build/bench-release/cmd/kivo/kivo}
if [ -z "${KIVO_BENCH_WEBDAV_BIN:-}" ]; then (unset KIVO_BENCH_BIN; release_build webdav_bench); fi
driver=${KIVO_BENCH_WEBDAV_BIN:-build/bench-release/bench/webdav_memory/webdav_bench}

cat >"$tmp/load.py" <<'PY'
import http.client, sys, threading, time
label, port, pid, refusals, conns = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
extra_mib = int(sys.argv[6])  # what another bound of the process may hold besides WebDAV

sys.path.insert(0, "bench/lib")
from procstat import cpu_seconds, load, status_kib
kb = lambda field: status_kib(pid, field)  # noqa: E731
cpu = lambda: cpu_seconds(pid)  # noqa: E731
def settled():
    last, steady = kb("VmRSS"), 0
    while steady < 10:
        time.sleep(0.5)
        now = kb("VmRSS")
        steady = steady + 1 if abs(now - last) < 1024 else 0
        last = now
    return last

value = "v" * 65000
update = ('<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop>' +
          "".join(f"<Z:p{i}>{value}</Z:p{i}>" for i in range(15)) + "</D:prop></D:set></D:propertyupdate>").encode()

def request(c, method, path, body=b""):
    c.request(method, path, body=body, headers={"Host": "bench"})
    r = c.getresponse()
    r.read()
    return r.status

idle = kb("VmRSS")
c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
n = 0
while True:
    assert request(c, "PUT", f"/f{n}", b"x") in (200, 201, 204)
    st = request(c, "PROPPATCH", f"/f{n}", update)
    if st == 507:
        break
    assert st == 207, st
    n += 1
c.close()
held = settled()
print(f"{label}: total held by {n} resources: idle {idle} KiB, RSS {held} KiB, load {load()}", flush=True)

statuses, lock = {}, threading.Lock()
def refuse(k):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    assert request(c, "PUT", f"/r{k}", b"x") in (200, 201, 204)
    for i in range(k, refusals, conns):
        st = request(c, "PROPPATCH", f"/r{k}", update)
        with lock:
            statuses[st] = statuses.get(st, 0) + 1
    c.close()
cpu0, t0 = cpu(), time.time()
threads = [threading.Thread(target=refuse, args=(k,)) for k in range(conns)]
for t in threads: t.start()
for t in threads: t.join()
spent, took = cpu() - cpu0, time.time() - t0
after = settled()
goal = idle + (64 + 32 + extra_mib) * 1024
print(f"{label}: {refusals} PROPPATCHes over {conns} connections: answers {statuses}, {took:.1f} s, "
      f"CPU {1000 * spent / refusals:.2f} ms per request, load {load()}")
print(f"{label}: RSS settled after the refusals {after} KiB (goal <= idle + {64 + 32 + extra_mib} MiB = {goal} KiB: "
      f"{'met' if after <= goal else 'NOT met'}), peak {kb('VmHWM')} KiB, load {load()}", flush=True)

# Everything deleted: the properties' 64 MiB are let go of too.
c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
for name in [f"/f{i}" for i in range(n + 1)] + [f"/r{k}" for k in range(conns)]:
    assert request(c, "DELETE", name) == 204, name
c.close()
print(f"{label}: RSS settled once every resource was deleted {settled()} KiB (idle {idle} KiB), load {load()}", flush=True)
PY

forwards=0
for mode in $modes; do
  mkdir "$tmp/dav-$mode"
  if [ "$mode" = direct ]; then
    mkfifo "$tmp/direct.in"
    "$driver" "$tmp/dav-direct" <"$tmp/direct.in" >"$tmp/direct.addr" 2>"$tmp/direct.log" &
    pid=$!
    pids+=($pid)
    exec {in_fd}>"$tmp/direct.in"
    for _ in $(seq 100); do [ -s "$tmp/direct.addr" ] && break; sleep 0.1; done
    port=$(sed -n '1s/.*://p' "$tmp/direct.addr")
    [ -n "$port" ] || { echo "the driver did not start"; cat "$tmp/direct.log"; exit 1; }
  else
    # One node serves both tunnel runs, each kivo taking the next forward it allocates.
    if [ "$forwards" -eq 0 ]; then start_sshd_node; start_node_service; fi
    forwards=$((forwards + 1))
    env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/.config" KIVO_ADDR="http://127.0.0.1:$svc_port" \
      KIVO_ANALYTICS_ADDR="http://127.0.0.1:9" KIVO_TOKEN=bench KIVO_INSPECT_ADDR="127.0.0.1:$(free_port)" \
      "$bin" http --webdav "$tmp/dav-$mode" $([ "$mode" = tunnel ] && echo --inspect=false) >"$tmp/kivo.log" 2>&1 &
    pid=$!
    pids+=($pid)
    port=$(allocated "$forwards")
  fi
  wait_port "$port"
  $py "$tmp/load.py" "$mode" "$port" "$pid" "$refusals" "$conns" "$([ "$mode" = capture ] && echo 256 || echo 0)"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
