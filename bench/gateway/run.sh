#!/usr/bin/env bash
# Gateway figures beside nginx's stream proxy (ssl_preread), both routing by
# SNI without PROXY headers to the same TLS backend (nginx serving HTTPS on
# cores of its own), both pinned to the same cores with as many threads as
# workers:
#  - new connections per second (full handshake and one small request each),
#  - MB/s over 64 long downloads,
#  - round trip p50/p99 of a small request on an open connection,
# through each router and straight to the backend (added = through - direct).
#   bench/gateway/run.sh [BUILD_DIR]
# Knobs (environment): ROUTER_CORES (0,1), BACKEND_CORES (2,3), LOAD_CORES
# (4,5), SECONDS (10), CONN_THREADS (16), MAX_CONNS (2000000), STREAMS (64),
# RTT_COUNT (20000), BIG_MB (4), ROUNDS (3; the median is shown).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
ROUTER_CORES="${ROUTER_CORES:-0,1}"
BACKEND_CORES="${BACKEND_CORES:-2,3}"
LOAD_CORES="${LOAD_CORES:-4,5}"
SECONDS_EACH="${SECONDS:-10}"
CONN_THREADS="${CONN_THREADS:-16}"
MAX_CONNS="${MAX_CONNS:-2000000}"
STREAMS="${STREAMS:-64}"
RTT_COUNT="${RTT_COUNT:-20000}"
BIG_MB="${BIG_MB:-4}"
ROUNDS="${ROUNDS:-3}"
NAME=bench.test
STREAM_MODULE=/usr/lib/nginx/modules/ngx_stream_module.so

command -v nginx >/dev/null || { echo "nginx is not installed (apt-get install nginx-light)" >&2; exit 1; }
[ -f "$STREAM_MODULE" ] || { echo "nginx's stream module is missing (apt-get install libnginx-mod-stream)" >&2; exit 1; }
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target quarnel-agent bench_gateway_load -j3 >/dev/null
AGENT="$BUILD/agent/quarnel-agent"
LOAD="$BUILD/bench/gateway/bench_gateway_load"
WORKERS="$(awk -F, '{print NF}' <<<"$ROUTER_CORES")"
BACKEND_WORKERS="$(awk -F, '{print NF}' <<<"$BACKEND_CORES")"

source "$ROOT/bench/lib.sh"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

nginx_common() {
  cat <<CONF
$( [ "$(id -u)" -eq 0 ] && echo "user nobody nogroup;" )
daemon off;
error_log $1/error.log warn;
pid $1/nginx.pid;
events { worker_connections 16384; }
CONF
}

# The backend: HTTPS on its own cores.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=$NAME" \
  -keyout "$TMP/key.pem" -out "$TMP/cert.pem" 2>/dev/null
chmod 644 "$TMP/key.pem"
mkdir -p "$TMP/backend/www" "$TMP/router"
chmod 755 "$TMP" "$TMP/backend" "$TMP/backend/www"
head -c "$((BIG_MB * 1024 * 1024))" /dev/urandom > "$TMP/backend/www/big"
chmod 644 "$TMP/backend/www/big"
BACKEND_PORT="$(free_port)"
{
  nginx_common "$TMP/backend"
  echo "worker_processes $BACKEND_WORKERS;"
  cat <<CONF
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $TMP/backend/body;
  proxy_temp_path $TMP/backend/proxy;
  fastcgi_temp_path $TMP/backend/fastcgi;
  uwsgi_temp_path $TMP/backend/uwsgi;
  scgi_temp_path $TMP/backend/scgi;
  ssl_session_cache off;
  ssl_session_tickets off;
  server {
    listen 127.0.0.1:$BACKEND_PORT ssl;
    ssl_certificate $TMP/cert.pem;
    ssl_certificate_key $TMP/key.pem;
    root $TMP/backend/www;
    location = /small { default_type text/plain; return 200 "ok\n"; }
    location = /big { }
  }
}
CONF
} > "$TMP/backend/nginx.conf"
taskset -c "$BACKEND_CORES" nginx -p "$TMP/backend" -c "$TMP/backend/nginx.conf" &
PIDS+=("$!")
wait_port "$BACKEND_PORT"

# The two routers.
GATEWAY_PORT="$(free_port)"
printf '{"v":2,"routes":{"%s":{"target":"127.0.0.1:%s"}}}\n' "$NAME" "$BACKEND_PORT" > "$TMP/routes.json"
NGINX_PORT="$(free_port)"
{
  echo "load_module $STREAM_MODULE;"
  nginx_common "$TMP/router"
  echo "worker_processes $WORKERS;"
  cat <<CONF
stream {
  map \$ssl_preread_server_name \$backend {
    $NAME 127.0.0.1:$BACKEND_PORT;
    default 127.0.0.1:1;
  }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    ssl_preread on;
    proxy_pass \$backend;
  }
}
CONF
} > "$TMP/router/nginx.conf"

start_router() {
  case "$1" in
    gateway)
      taskset -c "$ROUTER_CORES" "$AGENT" gateway --routes "$TMP/routes.json" --status "" \
        --https "127.0.0.1:$GATEWAY_PORT" --http "" 2>"$TMP/gateway.log" &
      RPID=$!
      wait_port "$GATEWAY_PORT"
      ;;
    nginx)
      taskset -c "$ROUTER_CORES" nginx -p "$TMP/router" -c "$TMP/router/nginx.conf" &
      RPID=$!
      wait_port "$NGINX_PORT"
      ;;
    direct) RPID="" ;;
  esac
}
stop_router() {
  if [ -n "$RPID" ]; then
    kill "$RPID" 2>/dev/null || true
    wait "$RPID" 2>/dev/null || true
  fi
}
port_of() { case "$1" in gateway) echo "$GATEWAY_PORT" ;; nginx) echo "$NGINX_PORT" ;; direct) echo "$BACKEND_PORT" ;; esac; }
load() { taskset -c "$LOAD_CORES" "$LOAD" "$1" "127.0.0.1:$(port_of "$2")" "$NAME" "${@:3}"; }

echo "== gateway vs nginx stream (ssl_preread), $WORKERS threads/workers on cores $ROUTER_CORES;" \
  "backend nginx https on $BACKEND_CORES; load on $LOAD_CORES; $ROUNDS round(s) of ${SECONDS_EACH}s"
echo "machine: $(nproc) CPUs, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A CONNS BULK P50 P99
for round in $(seq 1 "$ROUNDS"); do
  for who in direct gateway nginx; do
    start_router "$who"
    c="$(load conns "$who" "$CONN_THREADS" "$SECONDS_EACH" "$MAX_CONNS" | awk '{print $2}')"
    b="$(load bulk "$who" "$STREAMS" "$SECONDS_EACH" | awk '{print $2}')"
    r="$(load rtt "$who" "$RTT_COUNT")"
    CONNS[$who]+="$c "
    BULK[$who]+="$b "
    P50[$who]+="$(awk '{print $3}' <<<"$r") "
    P99[$who]+="$(awk '{print $6}' <<<"$r") "
    stop_router
  done
done
echo "machine load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

m() { printf '%s\n' $1 | median; }
printf '%-8s %14s %12s %12s %12s\n' "" "new conn/s" "MB/s (x$STREAMS)" "rtt p50 us" "rtt p99 us"
for who in direct gateway nginx; do
  printf '%-8s %14s %12s %12s %12s\n' "$who" "$(m "${CONNS[$who]}")" "$(m "${BULK[$who]}")" \
    "$(m "${P50[$who]}")" "$(m "${P99[$who]}")"
done
awk -v gc="$(m "${CONNS[gateway]}")" -v nc="$(m "${CONNS[nginx]}")" \
  -v gb="$(m "${BULK[gateway]}")" -v nb="$(m "${BULK[nginx]}")" \
  -v g50="$(m "${P50[gateway]}")" -v n50="$(m "${P50[nginx]}")" -v d50="$(m "${P50[direct]}")" \
  -v g99="$(m "${P99[gateway]}")" -v n99="$(m "${P99[nginx]}")" -v d99="$(m "${P99[direct]}")" 'BEGIN {
  printf "gateway/nginx: new conn/s %.2fx, MB/s %.2fx\n", gc / nc, gb / nb
  printf "added latency p50: gateway %.1f us, nginx %.1f us; p99: gateway %.1f us, nginx %.1f us\n",
    g50 - d50, n50 - d50, g99 - d99, n99 - d99
}'
