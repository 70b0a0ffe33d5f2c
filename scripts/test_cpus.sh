#!/usr/bin/env bash
# Runs the tests whose names match a CTest pattern one at a time, alone, and
# prints for each its wall seconds, the CPU seconds of everything it started
# (user + system) and their ratio: how many CPUs it keeps busy on average.
# That ratio is what the CPUS rules of the CMake files state (see
# enk_discover_tests in testsupport/CMakeLists.txt). Run it on an otherwise
# idle machine, after scripts/test.sh has built everything:
#   scripts/test_cpus.sh 'ExampleCalibration|LinearPosterior'
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ENK_BUILD_DIR:-$here/build}"
pattern="${1:-.}"
cd "$build"
export OPENBLAS_NUM_THREADS=1
printf '%8s %8s %5s  %s\n' wall cpu cpus test
ctest -N -R "$pattern" | sed -n 's/^ *Test *#\([0-9]*\): \(.*\)$/\1 \2/p' |
while read -r number name; do
    TIMEFORMAT="%R %U %S"
    times=$( { time ctest -I "$number,$number" >/dev/null 2>&1; } 2>&1 )
    read -r wall user system <<<"$times"
    awk -v w="$wall" -v u="$user" -v s="$system" -v n="$name" \
        'BEGIN { printf "%8.2f %8.2f %5.2f  %s\n", w, u + s, (w > 0 ? (u + s) / w : 0), n }'
done
