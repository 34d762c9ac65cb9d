#!/usr/bin/env bash
# Whole-process start-up of kivo, same run, interleaved: median wall time, CPU time (user + system,
# from wait4), peak RSS and page faults of N runs each, plus what the loader does for kivo
# (libraries loaded, relocations, cycles in the loader from LD_DEBUG=statistics).
#   - local commands against `ssh -V`;
#   - an API command, `kivo whoami`, against `curl` fetching the same endpoint of the loopback
#     stand-in service (plain http, as a local service address is): goal <= 1.5x curl's wall time.
# The load average stands beside every figure: on a busy machine they are not results.
#   bench/startup/run.sh [runs, default 20]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-20}
tmp=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
. bench/lib/nginx.sh

# KIVO_BENCH_BIN names an already built kivo; otherwise a release build makes one.
release_build kivo
bin=${KIVO_BENCH_BIN:-build/bench-release/cmd/kivo/kivo}

# The stand-in service on loopback; it lives as long as its standard input stays open.
mkfifo "$tmp/svc.in"
/usr/bin/python3 tests/fakes/service.py <"$tmp/svc.in" >"$tmp/svc.out" &
pids+=($!)
exec 3>"$tmp/svc.in"
for _ in $(seq 100); do grep -q '^PORT ' "$tmp/svc.out" && break; sleep 0.1; done
addr="http://127.0.0.1:$(awk '/^PORT / { print $2 }' "$tmp/svc.out")"

# No configuration file, no analytics target off this machine.
export_env=(env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/.config" KIVO_ANALYTICS_ADDR="http://127.0.0.1:9")
api_env=("${export_env[@]}" KIVO_ADDR="$addr" KIVO_TOKEN=bench-token)
[ "$("${api_env[@]}" "$bin" whoami)" = "Jane (Free)" ] || { echo "kivo whoami does not answer from $addr" >&2; exit 1; }

echo "kivo: $bin"
echo "libraries loaded by kivo at start-up: $("${export_env[@]}" LD_TRACE_LOADED_OBJECTS=1 "$bin" | grep -c '=>')"
"${export_env[@]}" LD_DEBUG=statistics "$bin" version --help 2>&1 >/dev/null |
  sed -n 's/^ *[0-9]*:[[:space:]]*//p' | grep -E 'total startup time|number of relocations:|relative relocations' |
  sed 's/^/loader (version --help): /'
echo "certificate files opened by kivo whoami over http: $("${api_env[@]}" strace -f -qq -e trace=openat -o "$tmp/trace" "$bin" whoami >/dev/null && grep -c '/etc/ssl/certs' "$tmp/trace" || true)"
echo "load before: $(load)"
"${export_env[@]}" /usr/bin/python3 bench/startup/measure.py "$runs" \
  "ssh -V" ssh -V -- \
  "kivo version --help" "$bin" version --help -- \
  "kivo --help" "$bin" --help
echo
"${api_env[@]}" /usr/bin/python3 bench/startup/measure.py --goal "kivo whoami=1.5" "$runs" \
  "curl" curl -sf -H "X-Kivo-User-Token: bench-token" -o /dev/null "$addr/v1/internal/cli" -- \
  "kivo whoami" "$bin" whoami
echo "load after: $(load)"
