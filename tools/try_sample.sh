#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the two programs in build/, makes a sample board in sample-board/, runs the
# maintenance and every door file format on it, and shows what they did.
#   tools/try_sample.sh
# The Debian packages the build needs are installed first if any is missing.
set -eu
cd "$(dirname "$0")/.."

. tools/packages.sh
pellmere_install_missing

# The programs only; the tests have their own build (tools/run_tests.sh).
cmake -S . -B build -G Ninja
cmake --build build --target swabdeck dropgen make_sample_board make_memory_image
tools/show_sample_run.sh build sample-board
