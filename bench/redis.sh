#!/usr/bin/env bash
# Round trips per second of our Redis client (GET, Load, Save) beside
# redis-benchmark's single-connection GET, against one throw-away
# redis-server on a free loopback port. Run by hand on an otherwise idle
# machine; figures from a busy one mean little.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DORVALEN_SANITIZE= >/dev/null
cmake --build build/bench --target redis_bench -j2 >/dev/null

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=$((20000 + RANDOM % 20000))
while answers "$port"; do port=$((20000 + RANDOM % 20000)); done

dir="$(mktemp -d)"
redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --dir "$dir" --logfile "$dir/redis.log" &
redis_pid=$!
trap 'kill "$redis_pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 100); do answers "$port" && break; sleep 0.1; done

echo "== redis-benchmark -c 1 -t get (one connection, one request at a time)"
redis-benchmark -h 127.0.0.1 -p "$port" -c 1 -t get -n 100000 -q | tr '\r' '\n' | grep 'requests per second'
echo
echo "== our client"
REDIS_HOST="127.0.0.1:$port" build/bench/bench/redis_bench --benchmark_min_time=2 "$@"
