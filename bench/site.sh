#!/usr/bin/env bash
# Time to write one website's files (template, checks, writes), the unit of
# a maintenance reload over every stored website. Run by hand on an otherwise
# idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DORVALEN_SANITIZE= >/dev/null
cmake --build build/bench --target site_bench -j2 >/dev/null
build/bench/bench/site_bench --benchmark_min_time=1 "$@"
