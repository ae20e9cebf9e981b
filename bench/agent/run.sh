#!/usr/bin/env bash
# The agent's footprint on a node: dovrin-db, the engine and an enrolled agent
# on loopback; the agent's resident memory and CPU over REPORTS report
# periods at the agent's own period (30 s) unless PERIOD_MS shortens it:
# peak RSS, CPU % between reports, CPU % over whole periods (reports
# included) and CPU ms per report. Prints each figure beside its aim (RSS <
# 10 MiB, < 0.1 % CPU between reports and over whole periods) and, where
# bench/agent/baseline.json holds a run that met every aim, beside it too;
# exits non-zero when an aim is missed or a figure is more than 20 % worse
# than that baseline. A run that meets every aim becomes the baseline when
# there is none (or with WRITE_BASELINE=1).
#   bench/agent/run.sh [BUILD_DIR]
# Knobs (environment): PERIOD_MS (the agent's own), REPORTS (10), WINDOW_MS
# (1000, the part of a period counted as the report), WRITE_BASELINE=1.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
BASELINE="$ROOT/bench/agent/baseline.json"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_agent quarnel-engine quarnel-agent dovrin-db -j3 >/dev/null
source "$ROOT/bench/lib.sh"

args=(--reports "${REPORTS:-10}" --window-ms "${WINDOW_MS:-1000}")
[ -n "${PERIOD_MS:-}" ] && args+=(--period-ms "$PERIOD_MS")
QUARNEL_BUILD_DIR="$BUILD" "$BUILD/bench/agent/bench_agent" "${args[@]}" > "$TMP/now.json"

python3 - "$BASELINE" "$TMP/now.json" "${WRITE_BASELINE:-0}" <<'PY'
import json, os, shutil, sys
base_path, now_path, write = sys.argv[1:4]
now = json.load(open(now_path))
base = json.load(open(base_path)) if os.path.exists(base_path) else None
# figure, unit, aim (exclusive upper bound or None), noise floor: a figure
# below its floor is not compared with the baseline (timer noise).
figures = [
    ("peak_rss_kib", "KiB", 10 * 1024, 0),
    ("idle_cpu_pct", "%", 0.1, 0.005),
    ("cpu_pct_with_reports", "%", 0.1, 0.005),
    ("cpu_ms_per_report", "ms", None, 1.0),
]
met = all(aim is None or now.get(name, 0) < aim for name, _, aim, _ in figures)
if base is not None and not all(aim is None or base.get(name, aim) < aim for name, _, aim, _ in figures):
    print(f"ignoring {base_path}: it does not meet the aims")
    base = None
print(f"{'figure':<22}{'aim':>10}{'this run':>12}{'x aim':>8}{'baseline':>12}  verdict")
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
    print(f"{name:<22}{str(aim) if aim else '-':>10}{n:>12}{ratio:>8}{str(b) if b is not None else '-':>12}  {verdict} ({unit})")
for key in ("period_ms", "reports", "cpus", "load_before", "load_after"):
    print(f"{key:<22}{str(now.get(key))}")
if met and (base is None or write == "1"):
    shutil.copy(now_path, base_path)
    print(f"baseline written to {base_path}")
sys.exit(1 if bad else 0)
PY
