#!/bin/sh
# Runs our cipher benchmark and `openssl speed` on the same machine, one after the other.
# Usage: compare.sh <path to bench_crypto>
set -eu
bench=${1:?path to bench_crypto}
echo "== ours (8192-byte buffers)"
"$bench" --benchmark_min_time=2 2>/dev/null
echo "== openssl speed (8192-byte column, bytes per second in thousands)"
openssl speed -seconds 3 -bytes 8192 -evp md5 2>/dev/null | tail -1
openssl speed -seconds 3 -bytes 8192 -evp aes-128-ecb 2>/dev/null | tail -1
openssl speed -seconds 3 -bytes 8192 -provider legacy -provider default -evp des-ecb 2>/dev/null | tail -1
# The same AES without the AES-NI instructions, for a like-for-like software figure.
OPENSSL_ia32cap="~0x200000200000000" openssl speed -seconds 3 -bytes 8192 -evp aes-128-ecb 2>/dev/null | tail -1
