# Shared by bench/*/run.sh: the release build of a driver, the load average, free ports, CPU ticks,
# and nginx as upstream ("return 200") and as proxy_pass in front of it.
# Source it from the repository root, after `tmp` (a scratch folder the script removes) and the
# `pids` array (processes the script's clean-up ends) exist.

load() { cut -d' ' -f1-3 /proc/loadavg; }
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "port $1 never opened" >&2
  exit 1
}
# CPU ticks (user + system) summed over the /proc/PID/stat files named.
ticks() { awk '{ s += $14 + $15 } END { print s }' "$@"; }
hz=$(getconf CLK_TCK)

# Builds a target of the release tree build/bench-release unless KIVO_BENCH_BIN names a binary.
release_build() {  # target
  [ -n "${KIVO_BENCH_BIN:-}" ] && return 0
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF >/dev/null
  cmake --build build/bench-release -j 3 --target "$1" >/dev/null
}

nginx_conf() {  # name, http block contents
  mkdir -p "$tmp/$1"
  cat >"$tmp/$1/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 65536;
pid $tmp/$1/nginx.pid;
error_log $tmp/$1/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $tmp/$1/body;
  proxy_temp_path $tmp/$1/proxy;
  fastcgi_temp_path $tmp/$1/fastcgi;
  uwsgi_temp_path $tmp/$1/uwsgi;
  scgi_temp_path $tmp/$1/scgi;
  keepalive_requests 1000000;
  $2
}
CONF
}

# Starts two nginx: the upstream on $up_port answering "hello from upstream", and nginx's own
# reverse proxy to it on $ngx_port (upstream keep-alive, its fastest setting) whose master is
# $ngx_master. Returns once both answer. With a folder as second argument, the upstream also serves
# its files under /files/.
start_nginx_pair() {  # [upstream keep-alive connections, default 1024] [folder]
  up_port=$(free_port)
  ngx_port=$(free_port)
  local files=""
  [ -n "${2:-}" ] && files="location /files/ { alias ${2%/}/; }"
  nginx_conf upstream "server { listen 127.0.0.1:$up_port backlog=4096; location / { return 200 \"hello from upstream\n\"; } $files }"
  nginx_conf proxy "upstream app { server 127.0.0.1:$up_port; keepalive ${1:-1024}; }
  server { listen 127.0.0.1:$ngx_port backlog=4096;
    location / { proxy_pass http://app; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
  nginx -p "$tmp/upstream" -c "$tmp/upstream/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  nginx -p "$tmp/proxy" -c "$tmp/proxy/nginx.conf" -g 'daemon off;' &
  ngx_master=$!
  pids+=($ngx_master)
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$ngx_port/" >/dev/null && return 0
    sleep 0.1
  done
  echo "nginx does not answer on $ngx_port" >&2
  exit 1
}
# The /proc stat files of the nginx proxy: master and workers.
ngx_stats() { echo /proc/"$ngx_master"/stat; for p in $(pgrep -P "$ngx_master"); do echo /proc/"$p"/stat; done; }
