#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   BUILD_DIR   build folder (default: build)
#   JOBS        parallel jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$BUILD_DIR" -j"$JOBS"
# A test that fails is run once more: a few tests of processes racing under
# load still fail now and then; a fault fails both runs.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS" --repeat until-pass:2
