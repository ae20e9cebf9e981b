#!/usr/bin/env bash
# The agent's footprint on a node: dovrin-db, the engine and an enrolled agent
# on loopback; the agent's resident memory and CPU over REPORTS report
# periods at the agent's own period (30 s) unless PERIOD_MS shortens it:
# resident memory (VmHWM from start-up on, the highest Rss and Pss seen over
# the measured periods), CPU % between reports, CPU % over whole periods
# (reports included) and CPU ms per report; then where the memory lies by
# mapping at the end (Rss, Pss, Private_Dirty, Shared_Clean). Each figure is
# printed beside its aim (peak and highest Rss < 10 MiB, < 0.1 % CPU between
# reports and over whole periods), beside every agent named in AGENTS (run
# at the same time, each as a node of its own: a side-by-side "before") and,
# where the baseline file (BASELINE, by default in the build directory, never
# in the checkout) holds a run that met every aim, beside it
# too; exits non-zero when an aim is missed or a figure is more than 20 %
# worse than that baseline. A run that meets every aim becomes the baseline
# when there is none (or with WRITE_BASELINE=1). Pss is shared pages divided
# among the processes that map them (other agents of this run included).
#   bench/agent/run.sh [BUILD_DIR]
# Knobs (environment): PERIOD_MS (the agent's own), REPORTS (10), WINDOW_MS
# (1000, the part of a period counted as the report), AGENTS ("NAME=PATH
# ..." agent binaries to run beside the built one, e.g. one built from the
# commit before a change), WRITE_BASELINE=1, BASELINE (the baseline's path;
# BUILD_DIR/bench/agent/baseline.json).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
BASELINE="${BASELINE:-$BUILD/bench/agent/baseline.json}"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_agent quarnel-engine quarnel-agent dovrin-db -j3 >/dev/null
source "$ROOT/bench/lib.sh"

args=(--reports "${REPORTS:-10}" --window-ms "${WINDOW_MS:-1000}")
[ -n "${PERIOD_MS:-}" ] && args+=(--period-ms "$PERIOD_MS")
for a in ${AGENTS:-}; do args+=(--agent "$a"); done
QUARNEL_BUILD_DIR="$BUILD" "$BUILD/bench/agent/bench_agent" "${args[@]}" > "$TMP/now.json"

python3 - "$BASELINE" "$TMP/now.json" "${WRITE_BASELINE:-0}" <<'PY'
import json, os, shutil, sys
base_path, now_path, write = sys.argv[1:4]
run = json.load(open(now_path))
agents = run["agents"]
now = agents[0]
others = agents[1:]
base = json.load(open(base_path)) if os.path.exists(base_path) else None
# figure, unit, aim (exclusive upper bound or None), noise floor: a figure
# below its floor is not compared with the baseline (timer noise).
figures = [
    ("peak_rss_kib", "KiB", 10 * 1024, 0),
    ("rss_kib", "KiB", 10 * 1024, 0),
    ("pss_kib", "KiB", None, 0),
    ("idle_cpu_pct", "%", 0.1, 0.005),
    ("cpu_pct_with_reports", "%", 0.1, 0.005),
    ("cpu_ms_per_report", "ms", None, 1.0),
    ("threads", "", None, 0),
]
met = all(aim is None or now.get(name, 0) < aim for name, _, aim, _ in figures)
if base is not None and not all(aim is None or base.get(name, aim) < aim for name, _, aim, _ in figures):
    print(f"ignoring {base_path}: it does not meet the aims")
    base = None
head = f"{'figure':<22}{'aim':>10}{'now':>10}{'x aim':>7}"
for o in others:
    head += f"{o['name']:>10}{'now/' + o['name']:>10}"
print(head + f"{'baseline':>10}  verdict")
bad = False
for name, unit, aim, floor in figures:
    n = now[name]
    b = base.get(name) if base else None
    verdict = "ok"
    if aim is not None and n >= aim:
        verdict, bad = f"MISSED aim < {aim} {unit}", True
    elif b is not None and n > floor and n > max(b, floor) * 1.2:
        verdict, bad = f"REGRESSION over 20 % of {max(b, floor)}", True
    ratio = f"{n / aim:.2f}" if aim else "-"
    line = f"{name:<22}{str(aim) if aim else '-':>10}{n:>10}{ratio:>7}"
    for o in others:
        line += f"{o[name]:>10}{(f'{n / o[name]:.2f}' if o[name] else '-'):>10}"
    print(line + f"{str(b) if b is not None else '-':>10}  {verdict} ({unit})")
for key in ("period_ms", "reports", "cpus", "load_before", "load_after"):
    print(f"{key:<22}{str(run.get(key))}")
# Where the memory lies at the end, largest first: KiB of Rss, Pss,
# Private_Dirty and Shared_Clean for the built agent, Rss for the others.
print(f"\n{'mapping (KiB at end)':<26}{'Rss':>8}{'Pss':>8}{'PrivDirty':>10}{'ShClean':>9}" +
      "".join(f"{o['name'] + ' Rss':>14}" for o in others))
names = sorted({m for a in agents for m in a["mappings"]}, key=lambda m: -max(a["mappings"].get(m, [0])[0] for a in agents))
for m in names:
    rss, pss, dirty, shared, _ = now["mappings"].get(m, [0, 0, 0, 0, 0])
    print(f"{m[:25]:<26}{rss:>8}{pss:>8}{dirty:>10}{shared:>9}" +
          "".join(f"{o['mappings'].get(m, [0])[0]:>14}" for o in others))
print(f"{'total (smaps_rollup)':<26}{now['end_rss_kib']:>8}{now['end_pss_kib']:>8}{now['end_private_dirty_kib']:>10}"
      f"{now['end_shared_clean_kib']:>9}" + "".join(f"{o['end_rss_kib']:>14}" for o in others))
if met and (base is None or write == "1"):
    json.dump(now, open(base_path, "w"))
    print(f"baseline written to {base_path}")
sys.exit(1 if bad else 0)
PY
