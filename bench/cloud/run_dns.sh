#!/usr/bin/env bash
# bench_cloud_dns after the machine's load:
#   bench/cloud/run_dns.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
run_db_bench cloud/cloud_dns 200 "$@"
