#!/bin/sh
# Cold build time of platform/tensor: a fresh build directory, the compiler cache off, then the
# compile time of each translation unit (from ninja's log) and the wall time of the whole library.
#
#   bench/tensor/cold_build_time.sh [JOBS] [extra cmake arguments, e.g. -DCMAKE_CXX_FLAGS=-fsanitize=address]
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${1:-4}
[ $# -gt 0 ] && shift
dir=$(mktemp -d /tmp/tensor-cold-build.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER= "$@" >/dev/null
start=$(date +%s.%N)
CCACHE_DISABLE=1 ninja -C "$dir" -j "$jobs" platform_tensor >/dev/null
end=$(date +%s.%N)
echo "per translation unit (seconds, -j $jobs):"
awk -F'\t' 'NR > 1 && $4 ~ /platform_tensor.dir/ { sub(/.*platform_tensor.dir\//, "", $4); printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' \
    "$dir/.ninja_log" | sort -rn
echo "wall time of platform/tensor: $(echo "$end - $start" | bc) s (load average $(cut -d' ' -f1 /proc/loadavg))"
