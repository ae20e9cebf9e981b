# Shared by the scripts: install what is missing, configure and build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Parallel jobs of the build, the lock-annotation pass and the tests; nproc
# counts only the cores this process may run on (taskset).
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Paths below the tree are hashed relative to it, so another clone or
# worktree of the same sources reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
# With debug information ccache also hashes the build directory unless told
# not to, which keeps every other clone from hitting the cache at all.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

# phase NAME: ends the phase under way and starts NAME. When the script exits,
# however it exits, every phase is printed with its seconds of wall time and
# of CPU time (user and system, of every process it waited for), so each log
# shows where the time went; on a machine shared with other work the CPU
# seconds are what a quiet machine's wall time follows.
_phases=()
_phase=""
_phase_start=""
_phase_cpu=""
# The CPU time, in clock ticks, of the processes this shell has waited for.
_children_ticks() {
  local stat f
  stat=$(</proc/$$/stat) || { echo 0; return; }
  read -r -a f <<<"${stat##*) }"
  echo $(( f[13] + f[14] ))
}
phase() {
  _phase_end
  _phase="$1"
  _phase_start="$EPOCHREALTIME"
  _phase_cpu="$(_children_ticks)"
}
_phase_end() {
  [ -n "$_phase" ] || return 0
  local us=$(( ${EPOCHREALTIME/./} - ${_phase_start/./} ))
  local ticks=$(( $(_children_ticks) - _phase_cpu )) hz
  hz=$(getconf CLK_TCK 2>/dev/null || echo 100)
  _phases+=("$(printf '%-16s %6d.%d s  cpu %7d s' "$_phase" $((us / 1000000)) $((us % 1000000 / 100000)) \
    $((ticks / hz)))")
  _phase=""
}
phase_report() {
  _phase_end
  [ "${#_phases[@]}" -gt 0 ] || return 0
  printf 'phase %s\n' "${_phases[@]}" >&2
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs every package of scripts/deps.txt that is not installed yet.
ensure_packages() {
  local missing=()
  while read -r pkg; do
    pkg="${pkg%%#*}"; pkg="${pkg// /}"
    [ -n "$pkg" ] || continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < "$ROOT/scripts/deps.txt"
  if [ "${#missing[@]}" -gt 0 ]; then
    say "installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  fi
}

# Installs the web applications' npm packages (one project in webui/) when
# node_modules is missing or older than package-lock.json.
ensure_npm() {
  local dir="$ROOT/webui"
  [ -f "$dir/package.json" ] || return 0
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
    say "npm ci in webui"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
}

# configure DIR [cmake options...]: configures DIR once; later, again only
# when one of the QUARNEL_ options given differs from DIR's cache.
configure() {
  local dir="$1"; shift
  local again=""
  if [ -f "$dir/build.ninja" ]; then
    local opt
    for opt in "$@"; do
      case "$opt" in
        -DQUARNEL_*=*)
          local name="${opt#-D}"; name="${name%%=*}"
          [ "$(sed -n "s/^$name:[A-Z]*=//p" "$dir/CMakeCache.txt")" = "${opt#*=}" ] || again=1
          ;;
      esac
    done
    [ -n "$again" ] || return 0
  fi
  say "configuring $dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# build DIR [cmake options...] [-- targets...]: configures (see configure),
# then builds the targets (all of them when none is named) incrementally.
build() {
  local dir="$1"; shift
  local opts=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  configure "$dir" "${opts[@]}"
  say "building $dir${targets[*]:+ (${targets[*]})}"
  if [ "${#targets[@]}" -gt 0 ]; then
    cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$JOBS"
  fi
}

# The architecture name the install script asks the engine for.
agent_arch() {
  printf '%s-%s\n' "$(uname -s | tr '[:upper:]' '[:lower:]')" "$(uname -m)"
}

# install_agent BINARY DIR: the agent as the engine hands it out to nodes,
# without its debug information (a twentieth of the size), in the agents
# directory under this machine's architecture. An unchanged binary is left
# as it is, so the engine keeps its cached description; a changed one
# replaces the old by a rename, so a download under way keeps its file.
install_agent() {
  local bin="$1" dir="$2"
  local name; name="quarnel-agent-$(agent_arch)"
  mkdir -p "$dir"
  local tmp="$dir/.$name.new"
  strip --strip-unneeded -o "$tmp" "$bin"
  chmod 0755 "$tmp"
  if cmp -s "$tmp" "$dir/$name"; then
    rm -f "$tmp"
  else
    mv -f "$tmp" "$dir/$name"
  fi
}

# store_includes DIR: every file that includes a store header links that
# store's target (scripts/store-includes); fails on any breach.
store_includes() {
  say "checking store includes"
  python3 "$ROOT/scripts/store-includes" "$1" --strict
}

# commercial_floor: only start-up, cross-package tests and benches include
# the commercial API floor, so no feature comes to depend on the groups that
# compose it; fails naming each file under internal/ that does.
commercial_floor() {
  say "checking the commercial API floor"
  local found
  found=$(git -C "$ROOT" grep --untracked -nE '^#include "(commercial|portal)/' -- internal \
    ':!internal/commercial' ':!internal/portal' || true)
  if [ -n "$found" ]; then
    echo "$found" >&2
    echo "only cmd/quarnel-engine, tests and bench include commercial/ and portal/ headers" >&2
    return 1
  fi
}

# thread_safety DIR: clang's lock-annotation analysis over the library sources
# of DIR's compile_commands.json; fails on any violation.
thread_safety() {
  say "checking lock annotations"
  python3 "$ROOT/scripts/thread-safety" "$1" "$JOBS"
}
