#!/usr/bin/env bash
# Installs the build's packages, builds everything (warnings are errors), runs a short bounded fuzz run of
# the loopback request handling, then every test, the GUI ones under a virtual X server when no display is
# available.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$(nproc)"
TAVRIN_FUZZ_PARALLEL="${TAVRIN_FUZZ_PARALLEL:-8}" bash scripts/fuzz.sh "${TAVRIN_FUZZ_SECONDS:-5}"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" ctest --preset ci "$@"
else
  exec ctest --preset ci "$@"
fi
