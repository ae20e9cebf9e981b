#!/usr/bin/env bash
# bench_marketplace after the machine's load:
#   bench/marketplace/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
run_db_bench marketplace 10 "$@"
echo "load: $(uptime)"
