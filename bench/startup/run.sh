#!/usr/bin/env bash
# Whole-process start-up of kivo against `ssh -V`, same run, interleaved: median wall time, CPU time
# (user + system, from wait4), peak RSS and page faults of N runs each, plus what the loader does
# for kivo (libraries loaded, relocations, cycles in the loader from LD_DEBUG=statistics).
# The load average stands beside every figure: on a busy machine they are not results.
#   bench/startup/run.sh [runs, default 20]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-20}
. bench/lib/nginx.sh

# KIVO_BENCH_BIN names an already built kivo; otherwise a release build makes one.
release_build kivo
bin=${KIVO_BENCH_BIN:-build/bench-release/cmd/kivo/kivo}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# No configuration file, no analytics target off this machine.
export_env=(env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/.config" KIVO_ANALYTICS_ADDR="http://127.0.0.1:9")

echo "kivo: $bin"
echo "libraries loaded by kivo at start-up: $("${export_env[@]}" LD_TRACE_LOADED_OBJECTS=1 "$bin" | grep -c '=>')"
"${export_env[@]}" LD_DEBUG=statistics "$bin" version --help 2>&1 >/dev/null |
  sed -n 's/^ *[0-9]*:[[:space:]]*//p' | grep -E 'total startup time|number of relocations:|relative relocations' |
  sed 's/^/loader (version --help): /'
echo "load before: $(load)"
"${export_env[@]}" /usr/bin/python3 bench/startup/measure.py "$runs" \
  "ssh -V" ssh -V -- \
  "kivo version --help" "$bin" version --help -- \
  "kivo --help" "$bin" --help
echo "load after: $(load)"
