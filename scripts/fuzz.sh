#!/usr/bin/env bash
# Builds the SQL analyzer's libFuzzer target with clang (AddressSanitizer, UndefinedBehavior-
# Sanitizer, leak detection) and runs it.
#
#   scripts/fuzz.sh [SECONDS]     run for SECONDS (default 120, or $FUZZ_SECONDS)
#
# Everything lives in build-fuzz/: objects, the growing corpus, and the inputs that crash
# (artifacts/). Copy a crashing input to tests/unit/fuzz_regressions/ to keep it as a test.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-${FUZZ_SECONDS:-120}}"
out="$repo/build-fuzz"
mkdir -p "$out/obj" "$out/corpus" "$out/artifacts"

CXX="${CXX_FUZZ:-clang++}"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
       -I"$repo/src" -I"$repo/fuzz" $(pkg-config --cflags libpq))

# The analyzer and what it links against (the connection for the natural-join lookup).
srcs=()
for d in platform crypto dataset dbaccess; do
    for f in "$repo"/src/$d/*.cpp; do [ -f "$f" ] && srcs+=("$f"); done
done

compile() {
    local src="$1" obj="$out/obj/$(echo "${1#$repo/}" | tr / _).o"
    if [ ! -f "$obj" ] || [ -n "$(find "$repo/src" "$repo/fuzz" -newer "$obj" -name '*.[ch]pp' -print -quit)" ]; then
        "$CXX" "${flags[@]}" -c "$src" -o "$obj"
    fi
    echo "$obj"
}
export -f compile
export CXX out repo
objs=()
for s in "${srcs[@]}" "$repo/fuzz/OVCompilerFuzz.cpp"; do objs+=("$(compile "$s")"); done

"$CXX" -fsanitize=fuzzer,address,undefined "${objs[@]}" $(pkg-config --libs libpq) -lssl -lcrypto -lpthread \
    -o "$out/ovcompiler_fuzz"

cd "$out"
ASAN_OPTIONS=detect_leaks=1 ./ovcompiler_fuzz -max_total_time="$secs" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -dict="$repo/fuzz/sql.dict" -artifact_prefix="$out/artifacts/" \
    -print_final_stats=1 "$out/corpus" "$repo/fuzz/corpus"
