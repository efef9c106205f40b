#!/usr/bin/env bash
# Checks the layout: the include rules (scripts/check-layout.py), and that the build names every library
# folder, so a missing build file or a renamed folder stops the configuration instead of shrinking the
# product. The second part configures a copy of the tree twice, each time with one folder's build broken.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 scripts/check-layout.py

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-layout.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
# expect_configure_failure <what> <mutation command run in the copy>
expect_configure_failure() {
  local what="$1" tree="$work/tree" out
  shift
  rm -rf "$tree" "$work/build"
  mkdir -p "$tree"
  git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$tree" 2>/dev/null || true
  (cd "$tree" && "$@")
  if out=$(cmake -S "$tree" -B "$work/build" -G Ninja -DTAVRIN_BUILD_BENCHMARKS=OFF 2>&1); then
    echo "check-layout: the configuration went on with $what" >&2
    status=1
  elif ! grep -q "SetupViewModel" <<<"$out"; then
    echo "check-layout: the configuration failed with $what, but did not name the folder:" >&2
    echo "$out" | tail -5 >&2
    status=1
  fi
}
expect_configure_failure "TavrinMFASetup/SetupViewModel/CMakeLists.txt removed" rm TavrinMFASetup/SetupViewModel/CMakeLists.txt
expect_configure_failure "TavrinMFASetup/SetupViewModel renamed" mv TavrinMFASetup/SetupViewModel TavrinMFASetup/ViewModel
[ "$status" -eq 0 ] && echo "== the layout holds"
exit "$status"
