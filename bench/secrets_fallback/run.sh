#!/usr/bin/env bash
# Fallback file write + read of 200 secrets (500000 PBKDF2 rounds each way) against python3-cryptography
# doing the same key derivation, cipher, atomic write and read, in the same run.
#   bench/secrets_fallback/run.sh [rounds, default 5]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-5}
build=build/bench-release
bin=${KIVO_BENCH_BIN:-$build/bench/secrets_fallback/secrets_fallback_bench_driver}
if [ -z "${KIVO_BENCH_BIN:-}" ]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF >/dev/null
  cmake --build "$build" --target secrets_fallback_bench_driver >/dev/null
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
read -r ours_wall ours_cpu < <("$bin" "$tmp" 200 "$rounds")
echo "load: $(cat /proc/loadavg)"
read -r py_wall py_cpu < <(/usr/bin/python3 bench/secrets_fallback/peer.py "$tmp" 200 "$rounds")
echo "load: $(cat /proc/loadavg)"
per() { awk -v t="$1" -v r="$rounds" 'BEGIN { printf "%.1f", t / r * 1000 }'; }
echo "kivo:    ${rounds} write+read of 200 secrets: wall ${ours_wall}s cpu ${ours_cpu}s ($(per "$ours_cpu") ms cpu per write+read)"
echo "python3-cryptography: wall ${py_wall}s cpu ${py_cpu}s ($(per "$py_cpu") ms cpu per write+read)"
awk -v a="$ours_cpu" -v b="$py_cpu" -v c="$ours_wall" -v d="$py_wall" \
  'BEGIN { printf "ratio kivo/python: cpu %.2fx, wall %.2fx (goal <= 1.1x)\n", a / b, c / d }'
