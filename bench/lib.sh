# Shared by the benchmarks' run.sh scripts (source it): a scratch folder TMP
# and the processes in PIDS, both gone when the script exits; loopback ports;
# the median of numbers on standard input.
TMP="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# A benchmark program on the database server, after the machine's load:
#   run_db_bench NAME DEFAULT_ROUNDS [BUILD_DIR] [ROUNDS] [ARGS...]
# builds bench_NAME and dovrin-db in BUILD_DIR (default build/) and runs
# bench/NAME/bench_NAME ROUNDS ARGS...; a NAME of FOLDER/PROGRAM runs
# bench/FOLDER/bench_PROGRAM.
run_db_bench() {
  local dir="${1%%/*}" name="${1##*/}" rounds="${4:-$2}"
  local root build
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  build="${3:-$root/build}"
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target "bench_$name" dovrin-db -j3 >/dev/null
  echo "load: $(uptime)"
  QUARNEL_BUILD_DIR="$build" "$build/bench/$dir/bench_$name" "$rounds" "${@:5}" 2>/dev/null
}
