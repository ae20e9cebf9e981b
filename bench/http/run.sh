#!/usr/bin/env bash
# HTTP server figures:
#  (a) requests per second of a small JSON route under wrk, against nginx
#      serving the same bytes on the same cores, as a ratio, beside requests
#      per CPU-second of each server (see (c));
#  (b) memory per held connection and thread count with 10,000 idle long
#      polls (plain and TLS); the holding client counts the connections the
#      server really kept open, and the figure divides by that count;
#  (c) GET /api/me signed in (the console's frame and session check over a
#      real dovrin-db on the same cores), without the session cache, with
#      it on the worker pool only, and with it on the I/O thread; then as
#      the engine wires it, with the login's organisation read on a worker
#      every request ("orgs") and held beside the session on the I/O
#      thread ("orgs-cache"); against nginx returning the same bytes (those
#      of the last mode); beside requests per second, requests per
#      CPU-second of the server's process tree (steady on a shared machine,
#      where the share of the cores each side gets is not).
#  (d) instructions per request of the JSON route under callgrind (our
#      server, and BASE's when given): a figure the machine's load does not
#      move, for comparing two builds on a shared machine.
#   bench/http/run.sh [BUILD_DIR]
# Knobs (environment): SERVER_CORES (0,1), LOAD_CORES (2,3), DURATION (10s),
# CONNECTIONS (64), ROUNDS (3), NGINX_WORKERS (2), CONFIGS (our I/O threads
# and handler workers, "2:2 2:4 2:16"), IO_THREADS for (b) (2), IDLE (10000),
# PARTS ("a b c"; "b" measures only the idle connections; "d" needs valgrind), ME_MODES for (c)
# ("nocache worker cache orgs orgs-cache"), BASE (a folder holding another
# build's bench_http_server, e.g. one of main: (a) and (b) then run it too,
# in the same rounds, and print its figures beside ours as "before").
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build-http}"
SERVER_CORES="${SERVER_CORES:-0,1}"
LOAD_CORES="${LOAD_CORES:-2,3}"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-64}"
ROUNDS="${ROUNDS:-3}"
IO_THREADS="${IO_THREADS:-2}"
NGINX_WORKERS="${NGINX_WORKERS:-2}"
CONFIGS="${CONFIGS:-2:2 2:4 2:16}"
IDLE="${IDLE:-10000}"
PARTS="${PARTS:-a b c}"
ME_MODES="${ME_MODES:-nocache worker cache orgs orgs-cache}"
BASE="${BASE:-}"

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed (apt-get install nginx-light)" >&2; exit 1; }
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
SERVER="$BUILD/bench/http/bench_http_server"
HOLD="$BUILD/bench/http/bench_http_hold"
ME="$BUILD/bench/http/bench_http_me"
BASE_SERVER=""
if [ -n "$BASE" ]; then
  BASE_SERVER="$(find "$BASE" -name bench_http_server -type f -perm -u+x | head -1)"
  [ -n "$BASE_SERVER" ] || { echo "no bench_http_server under $BASE" >&2; exit 1; }
fi
if ! cmake --build "$BUILD" --target bench_http_server bench_http_hold bench_http_me -j4 >/dev/null 2>&1; then
  [ -x "$SERVER" ] && [ -x "$HOLD" ] && [ -x "$ME" ] || { echo "cannot build the benchmark programs" >&2; exit 1; }
  echo "warning: the build failed; using the programs already built" >&2
fi

source "$ROOT/bench/lib.sh"

# nginx.conf in $TMP/nginx answering `location = $2` with body $3, on port $1.
nginx_conf() {
  mkdir -p "$TMP/nginx"
  cat > "$TMP/nginx/nginx.conf" <<CONF
$( [ "$(id -u)" -eq 0 ] && echo "user nobody nogroup;" )
worker_processes $NGINX_WORKERS;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  server {
    listen 127.0.0.1:$1;
    location = $2 {
      default_type application/json;
      return 200 '$3';
    }
  }
}
CONF
}

# CPU ticks (user + system) of a process and all its descendants.
tree_ticks() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" 2>/dev/null); do
    if [ "$p" != "$1" ]; then total=$((total + $(tree_ticks "$p"))); continue; fi
    [ -r "/proc/$p/stat" ] && total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
# "requests/s requests-per-CPU-second" of wrk against a URL, counting the
# CPU of the server process tree PID: on a shared machine the second figure
# does not depend on how much of the cores the others leave.
load_cpu() {
  local pid="$1" t0 t1 out; shift
  t0="$(tree_ticks "$pid")"
  out="$(taskset -c "$LOAD_CORES" wrk -t2 -c"$CONNECTIONS" -d"$DURATION" "$@")"
  t1="$(tree_ticks "$pid")"
  awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" '
    /requests in/ {n = $1} /Requests\/sec/ {r = $2}
    END {printf "%s %.0f\n", r, (t > 0 ? n / (t / hz) : 0)}' <<< "$out"
}

if [[ " $PARTS " == *" a "* ]]; then
# (a) Throughput.
NGINX_PORT="$(free_port)"
nginx_conf "$NGINX_PORT" /json '{"message":"Hello, World!"}'

echo "== (a) JSON route, wrk -t2 -c$CONNECTIONS -d$DURATION; servers on cores $SERVER_CORES, load on $LOAD_CORES; load $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A OURS BEFORE OURS_EFF BEFORE_EFF
NGINX_RUNS=()
NGINX_EFF=()
for round in $(seq 1 "$ROUNDS"); do
  taskset -c "$SERVER_CORES" nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
  NPID=$!
  PIDS+=("$NPID")
  wait_port "$NGINX_PORT"
  read -r rps eff < <(load_cpu "$NPID" "http://127.0.0.1:$NGINX_PORT/json")
  NGINX_RUNS+=("$rps")
  NGINX_EFF+=("$eff")
  stop "$NPID"
  for config in $CONFIGS; do
    for side in ours ${BASE_SERVER:+before}; do
      program="$SERVER"
      [ "$side" = before ] && program="$BASE_SERVER"
      port="$(free_port)"
      taskset -c "$SERVER_CORES" "$program" "127.0.0.1:$port" "${config%%:*}" "${config##*:}" >/dev/null &
      SPID=$!
      PIDS+=("$SPID")
      wait_port "$port"
      read -r rps eff < <(load_cpu "$SPID" "http://127.0.0.1:$port/json")
      if [ "$side" = before ]; then
        BEFORE[$config]+="$rps "
        BEFORE_EFF[$config]+="$eff "
      else
        OURS[$config]+="$rps "
        OURS_EFF[$config]+="$eff "
      fi
      stop "$SPID"
    done
  done
done
NGINX_RPS="$(printf '%s\n' "${NGINX_RUNS[@]}" | median)"
NGINX_PER_CPU="$(printf '%s\n' "${NGINX_EFF[@]}" | median)"
printf '%-34s %12s req/s %9s req/CPU-s\n' "nginx ($NGINX_WORKERS workers)" "$NGINX_RPS" "$NGINX_PER_CPU"
# "name rps eff": the line of one side, against nginx.
side_line() {
  awk -v n="$1" -v a="$2" -v e="$3" -v b="$NGINX_RPS" -v c="$NGINX_PER_CPU" 'BEGIN {
    printf "%-34s %12s req/s %9s req/CPU-s   %.2fx nginx, %.2fx per CPU", n, a, e, a / b, (c > 0 ? e / c : 0) }'
}
for config in $CONFIGS; do
  rps="$(printf '%s\n' ${OURS[$config]} | median)"
  eff="$(printf '%s\n' ${OURS_EFF[$config]} | median)"
  side_line "quarnel (${config%%:*} io, ${config##*:} workers)" "$rps" "$eff"
  echo
  if [ -n "$BASE_SERVER" ]; then
    brps="$(printf '%s\n' ${BEFORE[$config]} | median)"
    beff="$(printf '%s\n' ${BEFORE_EFF[$config]} | median)"
    side_line "  before (${config%%:*} io, ${config##*:} workers)" "$brps" "$beff"
    awk -v a="$rps" -v b="$brps" -v e="$eff" -v f="$beff" 'BEGIN {
      printf "; ours %+.1f%% req/s, %+.1f%% per CPU\n", (a / b - 1) * 100, (f > 0 ? (e / f - 1) * 100 : 0) }'
  fi
done
echo "load after (a): $(cut -d' ' -f1-3 /proc/loadavg)"
fi

if [[ " $PARTS " == *" c "* ]]; then
# (c) GET /api/me signed in.
echo "== (c) GET /api/me signed in, wrk -t2 -c$CONNECTIONS -d$DURATION; servers (and their dovrin-db) on cores $SERVER_CORES, load on $LOAD_CORES; load $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A ME_RPS ME_EFF
ME_NGINX=()
ME_NGINX_EFF=()
for round in $(seq 1 "$ROUNDS"); do
  for mode in $ME_MODES; do
    port="$(free_port)"
    rm -f "$TMP/me.out"
    taskset -c "$SERVER_CORES" "$ME" "127.0.0.1:$port" "$IO_THREADS" 16 "$mode" > "$TMP/me.out" &
    MPID=$!
    PIDS+=("$MPID")
    for _ in $(seq 1 600); do
      [ "$(wc -l < "$TMP/me.out" 2>/dev/null || echo 0)" -ge 3 ] && break
      kill -0 "$MPID" 2>/dev/null || { echo "bench_http_me failed" >&2; exit 1; }
      sleep 0.1
    done
    cookie="$(sed -n 2p "$TMP/me.out")"
    body="$(sed -n 3p "$TMP/me.out")"
    read -r rps eff < <(load_cpu "$MPID" -H "Cookie: $cookie" "http://127.0.0.1:$port/api/me")
    ME_RPS[$mode]+="$rps "
    ME_EFF[$mode]+="$eff "
    stop "$MPID"
  done
  NGINX_PORT="$(free_port)"
  nginx_conf "$NGINX_PORT" /api/me "$body"
  taskset -c "$SERVER_CORES" nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
  NPID=$!
  PIDS+=("$NPID")
  wait_port "$NGINX_PORT"
  read -r rps eff < <(load_cpu "$NPID" "http://127.0.0.1:$NGINX_PORT/api/me")
  ME_NGINX+=("$rps")
  ME_NGINX_EFF+=("$eff")
  stop "$NPID"
done
ME_NGINX_RPS="$(printf '%s\n' "${ME_NGINX[@]}" | median)"
ME_NGINX_PER_CPU="$(printf '%s\n' "${ME_NGINX_EFF[@]}" | median)"
printf '%-34s %12s req/s %9s req/CPU-s\n' "nginx, the same bytes" "$ME_NGINX_RPS" "$ME_NGINX_PER_CPU"
for mode in $ME_MODES; do
  rps="$(printf '%s\n' ${ME_RPS[$mode]} | median)"
  eff="$(printf '%s\n' ${ME_EFF[$mode]} | median)"
  ratio="$(awk -v a="$rps" -v b="$ME_NGINX_RPS" 'BEGIN {printf "%.2f", a / b}')"
  eratio="$(awk -v a="$eff" -v b="$ME_NGINX_PER_CPU" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  printf '%-34s %12s req/s %9s req/CPU-s   %sx nginx, %sx per CPU\n' "quarnel /api/me, $mode" "$rps" "$eff" "$ratio" "$eratio"
done
echo "load after (c): $(cut -d' ' -f1-3 /proc/loadavg)"
fi

# (b) Idle long polls.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
status_field() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# idle_figure MODE [SERVER_PROGRAM [LABEL]]
idle_figure() {
  local mode="$1" program="${2:-$SERVER}" label="${3:-$1}" port ca="" spid hpid rss0 rss1 threads0 threads1
  port="$(free_port)"
  if [ "$mode" = tls ]; then
    ca="$TMP/ca.pem"
    "$program" "127.0.0.1:$port" "$IO_THREADS" 16 tls "$ca" >/dev/null &
  else
    "$program" "127.0.0.1:$port" "$IO_THREADS" 16 >/dev/null &
  fi
  spid=$!
  PIDS+=("$spid")
  wait_port "$port"
  sleep 0.5
  rss0="$(status_field "$spid" VmRSS)"
  threads0="$(status_field "$spid" Threads)"
  rm -f "$TMP/hold.in" "$TMP/hold.out"
  mkfifo "$TMP/hold.in"
  "$HOLD" "127.0.0.1:$port" "$IDLE" $ca < "$TMP/hold.in" > "$TMP/hold.out" &
  hpid=$!
  PIDS+=("$hpid")
  exec 4>"$TMP/hold.in"
  for _ in $(seq 1 1200); do
    grep -q holding "$TMP/hold.out" 2>/dev/null && break
    kill -0 "$hpid" 2>/dev/null || { echo "the holding client failed" >&2; exit 1; }
    sleep 0.1
  done
  sleep 1
  rss1="$(status_field "$spid" VmRSS)"
  threads1="$(status_field "$spid" Threads)"
  exec 4>&-
  wait "$hpid" 2>/dev/null || true
  stop "$spid"
  local held
  held="$(awk '/^holding/ {print $2}' "$TMP/hold.out")"
  [ -n "$held" ] && [ "$held" -gt 0 ] || { echo "$mode: the server held no connection" >&2; exit 1; }
  awk -v m="$label" -v n="$IDLE" -v h="$held" -v a="$rss0" -v b="$rss1" -v t0="$threads0" -v t1="$threads1" 'BEGIN {
    printf "%-13s %6d of %d idle long polls held: RSS %d -> %d KiB, %.1f KiB per held connection; threads %d -> %d\n",
      m, h, n, a, b, (b - a) / h, t0, t1 }'
}
if [[ " $PARTS " == *" b "* ]]; then
  echo "== (b) idle long polls ($IO_THREADS io threads, 16 workers; open file limit $(ulimit -n), load $(cut -d' ' -f1-3 /proc/loadavg))"
  idle_figure plain
  [ -n "$BASE_SERVER" ] && idle_figure plain "$BASE_SERVER" "plain before"
  idle_figure tls
  [ -n "$BASE_SERVER" ] && idle_figure tls "$BASE_SERVER" "tls before"
  echo "load after (b): $(cut -d' ' -f1-3 /proc/loadavg)"
fi

# (d) Instructions per request: the server under callgrind, counters zeroed
# after a warm-up, then wrk for DURATION; every thread's count over the
# requests wrk saw answered.
ir_figure() {
  local program="$1" label="$2" port pid out reqs ir=0 f v
  port="$(free_port)"
  out="$TMP/callgrind.$label"
  taskset -c "$SERVER_CORES" valgrind --tool=callgrind --callgrind-out-file="$out" \
    "$program" "127.0.0.1:$port" "$IO_THREADS" 2 >/dev/null 2>"$TMP/callgrind.err" &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  taskset -c "$LOAD_CORES" wrk -t2 -c"$CONNECTIONS" -d3s "http://127.0.0.1:$port/json" >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  reqs="$(taskset -c "$LOAD_CORES" wrk -t2 -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$port/json" |
    awk '/requests in/ {print $1}')"
  callgrind_control -d "$pid" >/dev/null 2>&1
  stop "$pid"
  for f in "$out".*; do
    v="$(awk '/^summary:/ {print $2}' "$f" 2>/dev/null)"
    [ -n "$v" ] && ir=$((ir + v))
  done
  awk -v l="$label" -v n="$reqs" -v ir="$ir" 'BEGIN {printf "%-34s %10d requests %8.0f instructions per request\n", l, n, ir / n}'
}
if [[ " $PARTS " == *" d "* ]]; then
  command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }
  echo "== (d) JSON route under callgrind, wrk -t2 -c$CONNECTIONS -d$DURATION ($IO_THREADS io threads, 2 workers); load $(cut -d' ' -f1-3 /proc/loadavg)"
  for round in $(seq 1 "$ROUNDS"); do
    ir_figure "$SERVER" "quarnel"
    [ -n "$BASE_SERVER" ] && ir_figure "$BASE_SERVER" "  before"
  done
fi
