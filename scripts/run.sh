#!/usr/bin/env bash
# Sets up the machine, builds the release build and runs the gateway (arguments pass through,
# e.g. -i 0.0.0.0 -p 8080).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/bin/Tarnway "$@"
