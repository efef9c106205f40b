#!/usr/bin/env bash
# Checks the shipped binaries of a release build: no test seam left in them, and the toolchain's hardening
# in force (full RELRO, PIE, no executable stack, stack protector and FORTIFY in the imports, and the
# compile flags that leave no trace in the binary).
#   scripts/check-release.sh [build dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

binaries=(
  "$build/TavrinMFA.bundle/Contents/MacOS/TavrinMFA"
  "$build/logrotate/tavrinmfa-logrotate"
  "$build/TavrinMFASetup.app/Contents/MacOS/TavrinMFASetup"
  "$build/authhost/tavrin-authhost"
)
# Seam variables, the system-root lookup and the rotation tool's fault injection.
seam_pattern='TAVRIN_TEST_|TAVRIN_SYSTEM_ROOT|injected fault|stop-after-exchange|exit-after-exchange|publish-fails|stop-before-install'

failures=0
fail() {
  echo "check-release: $1" >&2
  failures=$((failures + 1))
}

for bin in "${binaries[@]}"; do
  if [[ ! -f "$bin" ]]; then
    fail "$bin: missing"
    continue
  fi
  name=${bin#"$build/"}
  if seams=$(strings -a "$bin" | grep -E "$seam_pattern"); then
    fail "$name: carries test seam text: $(echo "$seams" | sort -u | head -5 | tr '\n' ' ')"
  fi
  header=$(readelf -hW "$bin")
  dynamic=$(readelf -dW "$bin")
  segments=$(readelf -lW "$bin")
  imports=$(nm -D --undefined-only "$bin")
  grep -q 'Type: *DYN' <<<"$header" || fail "$name: not position independent (ELF type is not DYN)"
  # The bundle is a shared object; every other binary is an executable and must say PIE.
  if [[ "$name" != *.bundle/* ]] && ! grep -Eq 'FLAGS_1.*PIE' <<<"$dynamic"; then
    fail "$name: executable without the PIE flag"
  fi
  grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$name: no BIND_NOW (link with -z now)"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$name: no GNU_RELRO segment (link with -z relro)"
  stack=$(grep 'GNU_STACK' <<<"$segments" || true)
  if [[ -z "$stack" ]]; then
    fail "$name: no GNU_STACK header (the stack may be executable)"
  elif grep -Eq 'RWE *0x' <<<"$stack"; then
    fail "$name: executable stack"
  fi
  grep -q '__stack_chk_fail' <<<"$imports" || fail "$name: no __stack_chk_fail import (stack protector off)"
  grep -Eq '__[a-z0-9_]+_chk@' <<<"$imports" || fail "$name: no __*_chk import (FORTIFY off)"
done

# Stack-clash protection and control-flow protection leave nothing readelf can show reliably; every compile
# command of the build must carry them.
commands="$build/compile_commands.json"
if [[ ! -f "$commands" ]]; then
  fail "$commands: missing"
else
  for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection -D_FORTIFY_SOURCE=2; do
    total=$(grep -c '"command":' "$commands" || true)
    with=$(grep '"command":' "$commands" | grep -c -- " $flag\( \|\"\)" || true)
    [[ "$total" -gt 0 && "$with" -eq "$total" ]] || fail "compile commands: $flag in $with of $total"
  done
fi

if [[ "$failures" -gt 0 ]]; then
  echo "check-release: $failures problem(s) in $build" >&2
  exit 1
fi
echo "check-release: ${#binaries[@]} release binaries free of test seams and hardened"
