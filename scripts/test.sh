#!/usr/bin/env bash
# Installs the build's packages, checks the layout (scripts/check-layout.sh), builds everything (warnings
# are errors), runs every fuzz target for a few seconds, then every test, the GUI ones under a virtual X
# server when no display is available. Then builds the release package and checks what it ships
# (scripts/check-release.sh), and fails when the tests left anything on the machine that was not there
# before.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# What the tests must leave as they found it: accounts, groups, the places the system's fixed paths lead
# to without a system root, and the tests' own temporary folders (tavrin-*), which each test removes. The
# product's own files there are listed with their size, so a line appended to one that already existed
# shows too.
host_state() {
  {
    cut -d: -f1 /etc/passwd | sed 's/^/account /'
    cut -d: -f1 /etc/group | sed 's/^/group /'
    local d dirs=(/var/tmp /private /Library /tmp/tavrinmfa-* /tmp/tavrin-*)
    # The tests make their folders where TMPDIR says.
    if [[ -n "${TMPDIR:-}" && "${TMPDIR%/}" != /tmp ]]; then dirs+=("${TMPDIR%/}"/tavrin-*); fi
    for d in "${dirs[@]}"; do
      [[ -e "$d" || -L "$d" ]] || continue
      find "$d" -xdev \( -iname 'tavrinmfa*' -type f -printf '%y %p %s\n' \) -o -printf '%y %p\n' 2>/dev/null || true
    done
  } | LC_ALL=C sort
}
state_dir=$(mktemp -d)
trap 'rm -rf "$state_dir"' EXIT
host_state >"$state_dir/before"

# The include rules, and a build that names every folder it builds.
bash scripts/check-layout.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$(nproc)"
TAVRIN_FUZZ_PARALLEL="${TAVRIN_FUZZ_PARALLEL:-8}" bash scripts/fuzz.sh "${TAVRIN_FUZZ_SECONDS:-5}"
status=0
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1440x900x24" ctest --preset ci "$@" || status=$?
else
  ctest --preset ci "$@" || status=$?
fi

# The build a user ships: it must build, carry no test seam and have the toolchain's hardening.
echo "== release build"
{ cmake --preset release >/dev/null && cmake --build --preset release -j"$(nproc)" &&
  bash scripts/check-release.sh build/release; } || status=1

host_state >"$state_dir/after"
if leaked=$(LC_ALL=C comm -13 "$state_dir/before" "$state_dir/after") && [[ -n "$leaked" ]]; then
  echo "test.sh: the run left these on the machine (account, group, or file as type path [size]):" >&2
  echo "$leaked" | sed 's/^/  /' >&2
  status=1
else
  echo "== the machine holds nothing new"
fi
exit "$status"
