#!/usr/bin/env bash
# Rewrites the baseline PNGs of the image tests (tests/cpp/baselines) from the
# current drawing code. Run it only for a deliberate change of the images, look
# at every rewritten file, and commit them with the change.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DWRF_BUILD_PYTHON=OFF -DWRF_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
tests=$(cd tests/cpp && ls test_sounding_render_*.cpp | sed 's/\.cpp$//')
for test in $tests; do cmake --build build/cpp -j "${JOBS:-2}" --target "$test" >/dev/null; done
for test in $tests; do WRF_UPDATE_BASELINES=1 "build/cpp/tests/cpp/$test" >/dev/null; done
git status --short tests/cpp/baselines
