#!/usr/bin/env bash
# Installs the build's packages, builds everything (warnings are errors) and runs every test, the GUI ones
# under a virtual X server when no display is available.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$(nproc)"
run_ctest() { ctest --preset ci "$@"; }
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1440x900x24" ctest --preset ci "$@"
else
  run_ctest "$@"
fi
