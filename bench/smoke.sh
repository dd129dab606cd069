#!/usr/bin/env bash
# Runs every benchmark of bench/README.md once, briefly, against a release build, and fails
# when one crashes, exits non-zero or hangs. By hand only, not part of the suite: the figures
# it prints mean nothing at these lengths; what it shows is that every line of
# bench/README.md still runs from a clean build and ends by itself.
#
# Usage: bash bench/smoke.sh [BUILD_DIR=build/rel]   (the upload benchmark needs root)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BENCH=ON >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" >/dev/null || exit 1
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3

failed=()
run() {
  local name=$1
  shift
  echo "== $name"
  if ! timeout 1200 "$@" >"$work/out.txt" 2>&1; then
    echo "FAILED: $name"
    tail -n 20 "$work/out.txt"
    failed+=("$name")
  fi
}

"$py" bench/datachannel/make_clip_records.py "$work/clip.rec" 2 >/dev/null || exit 1
"$py" bench/producer/make_camera.py "$work/cam.video" "$work/cam.audio" 3 >/dev/null || exit 1

# Google Benchmark programs: one short repetition of every case.
for b in "$bin"/*; do
  [[ -f $b && -x $b && $b != *.so ]] || continue
  timeout 5 "$b" --help 2>&1 | grep -q -- --benchmark_filter || continue
  run "$(basename "$b")" env WBT_BENCH_CLIP="$work/clip.rec" FLV_BENCH_CLIP="$work/clip.rec" \
    "$b" --benchmark_min_time=0.01 --benchmark_repetitions=1
done
run bench_crypto_compare bash bench/crypto/compare.sh "$bin/bench_crypto"
run bench_zrp_media "$bin/bench_zrp_media" "$work/cam.video" "$work/cam.audio" 1 2

# The drivers of whole programs, at their shortest.
run bench_refused "$py" bench/gateway/bench_refused.py "$bin" 1
run bench_device_sessions "$py" bench/gateway/bench_device_sessions.py "$bin" 1 1 2
run bench_idle_sessions "$py" bench/gateway/bench_idle_sessions.py "$bin" --sessions 10 --repeats 1 --seconds 2
run fair_turns "$py" bench/gateway/fair_turns.py --bin-dir "$bin" --cases flood1 notify huge --seconds 1 --warmup 1
run bench_session_requests "$py" bench/gateway/bench_session_requests.py "$bin" --sessions 2 --peers 1 --repeats 1 --seconds 1 --client-processes 1 --no-strace
run bench_session_cpu "$py" bench/gateway/bench_session_cpu.py "$bin" "$bin" --repeats 1 --requests 200 --sessions 2
run bench_requests "$py" bench/handlers/bench_requests.py --bin-dir "$bin" --sessions 1 --seconds 1 --client-processes 1
run bench_live_plays "$py" bench/plays/bench_live_plays.py --bin-dir "$bin" --plays 1 --seconds 2 --runs 2
run bench_i420_plays "$py" bench/plays/bench_i420_plays.py --bin-dir "$bin" --plays 1 --seconds 2 --runs 2
run bench_talk "$py" bench/plays/bench_talk.py "$build" --clicks 3 --repeats 1
run bench_downloads "$py" bench/downloads/bench_downloads.py --bin-dir "$bin" --runs 1 --concurrent 1 --seconds 3
run bench_guard "$py" bench/guard/bench_guard.py "$bin" 2 3
run bench_sorvel "$py" bench/audio/bench_sorvel.py "$build" --seconds 2 --repeats 1
run bench_tulvar "$py" bench/audio/bench_tulvar.py "$build" --seconds 2 --repeats 1
run bench_decoders "$py" bench/render/bench_decoders.py --bin-dir "$bin" --seconds 2 --rounds 1
run bench_display "$py" bench/render/bench_display.py --bin-dir "$bin" --seconds 2 --rounds 1
run bench_render_streams "$py" bench/render/bench_render_streams.py --bin-dir "$bin" --streams 2 --seconds 2
run bench_snapshot "$py" bench/render/bench_snapshot.py --bin-dir "$bin" --rounds 1 --runs 3
run bench_record "$py" bench/render/bench_record.py "$bin/bench_belmar_record" "$work/record" 1 3
run bench_recorder "$py" bench/recorder/bench_recorder.py "$bin/bench_recorder" "$work/recorder" 1 3
if [[ $(id -u) -eq 0 ]]; then
  run upload_run_bench "$py" bench/upload/run_bench.py --bin "$bin" --seconds 2 --repeats 1 --losses 0
else
  echo "== upload_run_bench: skipped (needs root for its network namespace)"
fi

if ((${#failed[@]})); then
  echo "${#failed[@]} failed: ${failed[*]}"
  exit 1
fi
echo "every benchmark ran"
