#!/usr/bin/env bash
# Builds the fuzz targets of every parser of outside input with clang (libFuzzer + ASan +
# UBSan) in a temporary folder and runs each for a bounded time: the XML document model and
# path helper, the request parameters, the HTTP kit, the audio codecs, the signalling
# client's registration and packet readers, the media channel's packet and datagram
# readers with the reassembly, the frame heads with the FLV muxer, the gateway's readers of
# platform answers and builders of platform commands, the proxy client's hand-shakes, and
# the pictures of a live H.265 play: video frames through the render library's built-in
# decoders and picture copies into the gateway's I420 bridge, and the checks of where a
# download may write and which file a static request serves, against a real folder tree.
# Usage: run_fuzz.sh [seconds per target, default 20] [target ...]
# Only the targets named (all when none is) are built and run.
set -euo pipefail

secs="${1:-20}"
shift || true
only=("$@")
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/xmlfuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT

targets=(fuzz_xml_dom fuzz_mymxml fuzz_request_params fuzz_httpkit fuzz_audio_frame_decoder fuzz_aac_decoder
         fuzz_nk_packets fuzz_nk_register fuzz_wbt_wire fuzz_frame_heads fuzz_platform_answers
         fuzz_command_builders fuzz_proxy_answers fuzz_video_pictures fuzz_download_paths)
for t in "${only[@]}"; do
  [[ " ${targets[*]} " =~ " $t " ]] || { echo "unknown target: $t" >&2; exit 2; }
done
wanted() { [[ ${#only[@]} -eq 0 || " ${only[*]} " =~ " $1 " ]]; }

CXX="${CXX_FUZZ:-clang++}"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer)

wanted fuzz_xml_dom && "$CXX" "${flags[@]}" -I"$src/gateway/xml/include" -I"$src/gateway/xml/src" \
  "$src"/gateway/xml/src/*.cpp "$src/tests/fuzz/fuzz_xml_dom.cpp" -o "$work/fuzz_xml_dom"
wanted fuzz_mymxml && "$CXX" "${flags[@]}" -I"$src/signalling/xml/include" -I"$src/signalling/xml/src" \
  -I"$src/base/text/include" "$src"/signalling/xml/src/*.cpp "$src/base/text/src/compare.cpp" \
  "$src/tests/fuzz/fuzz_mymxml.cpp" -lmxml -o "$work/fuzz_mymxml"
# rapidjson 1.1's parse stack does arithmetic on its still-null pointer before the first
# allocation; clang reports that inside the library header, so that one check is off here.
wanted fuzz_request_params && "$CXX" "${flags[@]}" -fno-sanitize=pointer-overflow -I"$src/gateway" \
  -I"$src/platform/http/include" -I"$src/base/text/include" "$src/gateway/api/request_params.cpp" "$src/base/text/src/compare.cpp" \
  "$src/base/text/src/percent.cpp" "$src/tests/fuzz/fuzz_request_params.cpp" -o "$work/fuzz_request_params"

# The audio codec library over the Debian codec libraries; seeds are made at run time.
audio_src=("$src"/audio/codec/src/*.cpp "$src"/audio/codec/src/*/*.cpp "$src"/media/src/audio_*.cpp
           "$src/media/src/media_frame_head.cpp" "$src/media/src/ffmpeg_log_lines.cpp" "$src"/base/trust/src/*.cpp)
audio_flags=(-I"$src/audio/codec/include" -I"$src/audio/codec/src" -I"$src/media/include" -I"$src/base/lifetime/include"
             -I"$src/base/trust/include" -I/usr/include/opus)
audio_libs=(-lopus -lopencore-amrnb -lavcodec -lavutil -ldl)
for target in fuzz_audio_frame_decoder fuzz_aac_decoder; do
  wanted "$target" || continue
  "$CXX" "${flags[@]}" "${audio_flags[@]}" "${audio_src[@]}" "$src/tests/fuzz/$target.cpp" "${audio_libs[@]}" \
    -o "$work/$target"
done
# The HTTP kit as one connection over loopback (Boost.Beast and Asio, header-only).
wanted fuzz_httpkit && "$CXX" "${flags[@]}" -DBOOST_ASIO_DISABLE_AWAITABLE -I"$src/platform/http/include" -I"$src/platform/http/src" \
  -I"$src/base/text/include" "$src"/platform/http/src/*.cpp "$src"/base/text/src/*.cpp \
  "$src/tests/fuzz/fuzz_httpkit.cpp" -lpthread -o "$work/fuzz_httpkit"
# The signalling client's engine with everything under it (OS layer, utilities, packets,
# ciphers, lists, XML path helper, proxy client); its log goes nowhere.
nk_src=("$src"/signalling/session/src/*.cpp "$src"/signalling/packet/src/*.cpp "$src"/signalling/crypto/src/*.cpp
        "$src"/base/list/src/*.cpp "$src"/signalling/xml/src/*.cpp "$src"/signalling/proxy/src/*.cpp
        "$src"/signalling/message/src/*.cpp "$src/signalling/api/src/nk_library.cpp" "$src"/base/obl/*.cpp
        "$src"/base/yst/*.cpp "$src"/base/text/src/*.cpp)
nk_flags=(-fconstexpr-steps=100000000)  # the AES tables are computed at compile time
for inc in "$src"/signalling/*/include "$src"/signalling/*/src "$src/base/include" "$src/base/obl" "$src/base/yst" \
           "$src/base/utilities/include" "$src/base/text/include" "$src/base/list/include" \
           "$src/base/lifetime/include" "$src/media/include"; do
  nk_flags+=(-I"$inc")
done
for target in fuzz_nk_packets fuzz_nk_register; do
  wanted "$target" || continue
  "$CXX" "${flags[@]}" "${nk_flags[@]}" "${nk_src[@]}" "$src/tests/fuzz/$target.cpp" -lmxml -lpthread \
    -o "$work/$target"
done
# The media channel's wire format and the UDP set-up answer.
wanted fuzz_wbt_wire && "$CXX" "${flags[@]}" -I"$src/datachannel/wire/include" -I"$src/datachannel/udp/include" \
  -I"$src/datachannel/tcp/include" -I"$src/signalling/xml/include" -I"$src/base/text/include" -I"$src/media/include" \
  -I"$src/base/include" "$src"/datachannel/wire/src/*.cpp "$src/datachannel/udp/src/setup.cpp" "$src/datachannel/tcp/src/chdata.cpp" \
  "$src"/signalling/xml/src/*.cpp "$src/base/text/src/compare.cpp" "$src/tests/fuzz/fuzz_wbt_wire.cpp" -lmxml \
  -o "$work/fuzz_wbt_wire"
# The media, video, audio and GPS frame heads, and the FLV muxer behind them.
wanted fuzz_frame_heads && "$CXX" "${flags[@]}" -I"$src/media/include" -I"$src/gateway/flv/include" \
  "$src"/media/src/*.cpp "$src"/gateway/flv/src/*.cpp "$src/tests/fuzz/fuzz_frame_heads.cpp" -lavutil \
  -o "$work/fuzz_frame_heads"
# The gateway's platform commands over its XML document model: the readers of answers
# (with the GBK table, generated as the build generates it) and the builders of requests.
if wanted fuzz_platform_answers || wanted fuzz_command_builders; then
  /usr/bin/python3 "$src/base/utilities/tools/gen_gbk_table.py" "$work/gbk_table.cpp"
  cmd_src=("$src"/gateway/commands/src/*.cpp "$src"/gateway/xml/src/*.cpp "$src/base/utilities/src/GBK.cpp"
           "$src/base/utilities/src/UTF8.cpp" "$work/gbk_table.cpp" "$src"/base/text/src/*.cpp)
  cmd_flags=(-I"$src/gateway/commands/include" -I"$src/gateway/commands/src" -I"$src/gateway/xml/include"
             -I"$src/gateway/xml/src" -I"$src/base/text/include" -I"$src/base/utilities/include"
             -I"$src/base/utilities/src")
  for target in fuzz_platform_answers fuzz_command_builders; do
    wanted "$target" || continue
    # -fno-sanitize=pointer-overflow: rapidjson's null parse stack, as for the request parameters.
    "$CXX" "${flags[@]}" -fno-sanitize=pointer-overflow "${cmd_flags[@]}" "${cmd_src[@]}" \
      "$src/tests/fuzz/$target.cpp" -o "$work/$target"
  done
fi
# The proxy client over the OS layer and utilities, against a loopback proxy.
wanted fuzz_proxy_answers && "$CXX" "${flags[@]}" -I"$src/signalling/proxy/include" \
  -I"$src/signalling/crypto/include" -I"$src/base/include" -I"$src/base/obl" -I"$src/base/yst" -I"$src/media/include" \
  -I"$src/base/utilities/include" -I"$src/base/lifetime/include" -I"$src/base/text/include" -I"$src/base/list/include" \
  "$src/signalling/proxy/src/proxy.cpp" "$src/signalling/crypto/src/Base64.cpp" \
  "$src"/base/obl/*.cpp "$src"/base/yst/*.cpp "$src/tests/fuzz/fuzz_proxy_answers.cpp" -lpthread \
  -o "$work/fuzz_proxy_answers"
# The picture path of a live H.265 play: the engine's built-in decoding over libavcodec, its
# picture copies and the I420 bridge, with the render library's calls stood in by the target
# (one video step per pumped frame, on the fuzzer's thread); seeds are made at run time.
wanted fuzz_video_pictures && "$CXX" "${flags[@]}" -I"$src/platform/video_decoder/include" \
  -I"$src/render/engine/src" -I"$src/render/engine/include" -I"$src/render/framedec/include" -I"$src/render/yuv/include" -I"$src/render/yuv/src" \
  -I"$src/gateway/i420/include" -I"$src/render/api/include" -I"$src/media/include" \
  "$src"/platform/video_decoder/src/*.cpp "$src/render/engine/src/picture_copies.cpp" \
  "$src/render/engine/src/builtin_video.cpp" "$src/render/engine/src/console.cpp" \
  "$src"/render/yuv/src/*.cpp "$src"/gateway/i420/src/*.cpp "$src/media/src/video_frame.cpp" "$src/media/src/annexb.cpp" \
  "$src/media/src/media_frame_head.cpp" "$src/tests/fuzz/fuzz_video_pictures.cpp" -lavcodec -lavutil \
  -o "$work/fuzz_video_pictures"
# The download target checks and the static file mapping, over a folder tree the target
# builds under /tmp.
wanted fuzz_download_paths && "$CXX" "${flags[@]}" -I"$src/gateway" -I"$src/platform/http/src" \
  -I"$src/base/text/include" "$src/gateway/download/download_path.cpp" "$src/gateway/core/paths.cpp" \
  "$src/platform/http/src/static_path.cpp" "$src/base/text/src/percent.cpp" \
  "$src/tests/fuzz/fuzz_download_paths.cpp" -o "$work/fuzz_download_paths"
mkdir -p "$work/seeds_frames" "$work/seeds_aac" "$work/seeds_nk_packets" "$work/seeds_nk_register" \
  "$work/seeds_wbt_wire" "$work/seeds_frame_heads" "$work/seeds_video_pictures"
/usr/bin/python3 "$src/tests/fuzz/audio_seeds.py" "$work/seeds_frames" "$work/seeds_aac"
/usr/bin/python3 "$src/tests/fuzz/wire_seeds.py" "$work/seeds_nk_packets" "$work/seeds_nk_register" \
  "$work/seeds_wbt_wire" "$work/seeds_frame_heads"
wanted fuzz_video_pictures && /usr/bin/python3 "$src/tests/fuzz/video_seeds.py" "$work/seeds_video_pictures"

status=0
for target in "${targets[@]}"; do
  wanted "$target" || continue
  mkdir -p "$work/corpus_$target"
  seeds=("$src/tests/fuzz/corpus_xml_dom"); dict=(-dict="$src/tests/fuzz/xml.dict")
  if [[ $target == fuzz_request_params ]]; then seeds=("$src/tests/fuzz/corpus_request_params"); dict=(); fi
  if [[ $target == fuzz_httpkit ]]; then seeds=("$src/tests/fuzz/corpus_httpkit"); dict=(-dict="$src/tests/fuzz/http.dict"); fi
  if [[ $target == fuzz_audio_frame_decoder ]]; then seeds=("$work/seeds_frames"); dict=(); fi
  if [[ $target == fuzz_aac_decoder ]]; then seeds=("$work/seeds_aac"); dict=(); fi
  if [[ $target == fuzz_nk_* || $target == fuzz_wbt_wire || $target == fuzz_frame_heads ]]; then
    seeds=("$work/seeds_${target#fuzz_}"); dict=()
  fi
  if [[ $target == fuzz_nk_register ]]; then dict=(-dict="$src/tests/fuzz/xml.dict"); fi
  if [[ $target == fuzz_platform_answers ]]; then seeds=("$src/tests/fuzz/corpus_platform_answers"); fi
  if [[ $target == fuzz_download_paths ]]; then
    seeds=("$src/tests/fuzz/corpus_download_paths"); dict=(-dict="$src/tests/fuzz/paths.dict")
  fi
  if [[ $target == fuzz_command_builders || $target == fuzz_proxy_answers ]]; then
    seeds=("$src/tests/fuzz/corpus_${target#fuzz_}"); dict=()
  fi
  # A few frames of a small clip with their heads take some kilobytes.
  max_len=4096
  if [[ $target == fuzz_video_pictures ]]; then seeds=("$work/seeds_video_pictures"); dict=(); max_len=16384; fi
  # The engine's console lines of frames that do not decode would fill the log.
  quiet=(); [[ $target == fuzz_video_pictures ]] && quiet=(-close_fd_mask=1)
  echo "== $target for ${secs}s"
  rc=0
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "$work/$target" -max_total_time="$secs" -max_len="$max_len" -timeout=10 -rss_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$work/$target-" "${dict[@]}" "${quiet[@]}" \
      "$work/corpus_$target" "${seeds[@]}" >"$work/$target.log" 2>&1 || rc=$?
  grep -E '^(INFO: seed|Done|stat::number_of_executed_units)' "$work/$target.log" || true
  if [[ $rc -ne 0 ]]; then
    echo "$target failed (exit $rc):" >&2
    grep -a -B1 -A40 -E '^==[0-9]+== ?ERROR|runtime error' "$work/$target.log" | head -60 >&2 || true
    for f in "$work/$target"-crash-* "$work/$target"-leak-* "$work/$target"-timeout-* "$work/$target"-oom-*; do
      [[ -e "$f" ]] && { echo "failing input (base64): $(base64 -w0 "$f")" >&2; }
    done
    status=1
  fi
done
[[ $status -eq 0 ]] && echo "fuzzing finished without findings"
exit $status
