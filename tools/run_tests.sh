#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the programs and the tests with warnings as errors and runs every test.
#   tools/run_tests.sh [BUILD_DIR] [extra cmake options...]
# BUILD_DIR defaults to build-tests, so the sample run's build/ is left as it is. The
# Debian packages the build and the tests need are installed first if any is missing.
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL limit the jobs on a shared machine.
set -eu
build=${1:-build-tests}
[ $# -eq 0 ] || shift
case $build in /*) ;; *) build="$PWD/$build" ;; esac
cd "$(dirname "$0")/.."

. tools/packages.sh
pellmere_install_missing

cmake -S . -B "$build" -G Ninja -DPELLMERE_WERROR=ON "$@"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}"
