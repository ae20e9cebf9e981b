#!/usr/bin/env bash
# The agent's footprint on a node: dovrin-db, the engine and an enrolled agent
# on loopback; the agent's resident memory and CPU over ten report periods
# (the period shortened for the run): peak RSS, CPU % between reports and CPU
# ms per report. Prints this run beside bench/agent/baseline.json (written by
# the first run) and exits non-zero when an aim is missed (RSS < 10 MiB,
# < 0.1 % CPU between reports) or a figure is more than 20 % worse than the
# baseline.
#   bench/agent/run.sh [BUILD_DIR]
# Knobs (environment): PERIOD_MS (3000), REPORTS (10), WINDOW_MS (1000, the
# part of a period counted as the report), WRITE_BASELINE=1 (replace it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
BASELINE="$ROOT/bench/agent/baseline.json"
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target bench_agent quarnel-engine quarnel-agent dovrin-db -j3 >/dev/null
source "$ROOT/bench/lib.sh"

QUARNEL_BUILD_DIR="$BUILD" "$BUILD/bench/agent/bench_agent" --period-ms "${PERIOD_MS:-3000}" \
  --reports "${REPORTS:-10}" --window-ms "${WINDOW_MS:-1000}" > "$TMP/now.json"

if [ ! -f "$BASELINE" ] || [ "${WRITE_BASELINE:-0}" = 1 ]; then
  cp "$TMP/now.json" "$BASELINE"
  echo "baseline written to $BASELINE:"
  cat "$BASELINE"
fi

python3 - "$BASELINE" "$TMP/now.json" <<'PY'
import json, sys
base, now = (json.load(open(p)) for p in sys.argv[1:3])
# figure, unit, aim (exclusive upper bound or None), noise floor: a figure
# below its floor is not compared with the baseline (timer noise).
figures = [
    ("peak_rss_kib", "KiB", 10 * 1024, 0),
    ("idle_cpu_pct", "%", 0.1, 0.005),
    ("cpu_ms_per_report", "ms", None, 1.0),
]
print(f"{'figure':<20}{'baseline':>12}{'this run':>12}  verdict")
bad = False
for name, unit, aim, floor in figures:
    b, n = base[name], now[name]
    verdict = "ok"
    if aim is not None and n >= aim:
        verdict, bad = f"MISSED aim < {aim} {unit}", True
    elif n > floor and n > max(b, floor) * 1.2:
        verdict, bad = f"REGRESSION over 20 % of {max(b, floor)}", True
    print(f"{name:<20}{b:>12}{n:>12}  {verdict} ({unit})")
for key in ("period_ms", "reports", "cpus"):
    print(f"{key:<20}{str(base.get(key)):>12}{str(now.get(key)):>12}")
for key in ("load_before", "load_after"):
    print(f"{key:<20}baseline {base.get(key)}; this run {now.get(key)}")
sys.exit(1 if bad else 0)
PY
