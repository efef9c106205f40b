#!/usr/bin/env bash
# The setup program's headless install against its floor, one TLS POST process: `curl` sending a signed
# application check to the same vendor stand-in. A second floor adds the two tool runs the install must make
# (`security` reading the login right, then `installer` with the package), started from the shell with the
# same arguments, so the gap left over is the setup program's own. All run interleaved (the order reverses
# each round) in a private network and mount namespace, where the build's API host resolves to the stand-in
# on 127.0.0.1:443 and the install runs as root against a temporary system root with the stand-in tools.
#   bench/setup/compare.sh [BUILD_DIR (default build/ci)] [ROUNDS (default 21)]
# Prints min and median of each and the ratios (install / floor). Needs root and curl.
set -euo pipefail

BUILD=$(cd "${1:-build/ci}" && pwd)
ROUNDS=${2:-21}

if [[ -z ${TAVRIN_BENCH_NAMESPACE:-} ]]; then
  [[ $(id -u) == 0 ]] || { echo "compare.sh: needs root (the install runs as root in a namespace of its own)" >&2; exit 1; }
  exec unshare --net --mount env TAVRIN_BENCH_NAMESPACE=1 bash "$0" "$BUILD" "$ROUNDS"
fi

PROGRAM=$BUILD/TavrinMFASetup.app/Contents/MacOS/TavrinMFASetup
STANDIN=$BUILD/tests/tavrin-vendor-standin
for f in "$PROGRAM" "$STANDIN" "$BUILD/tests/tavrin_standin_installer" "$BUILD/tests/tavrin_standin_security"; do
  [[ -x $f ]] || { echo "compare.sh: $f is missing; build the tree first" >&2; exit 1; }
done
API_URL=$(sed -n 's/^TAVRIN_PRODUCTION_API_BASE_URL:STRING=//p' "$BUILD/CMakeCache.txt")
API_HOST=${API_URL#https://}
API_HOST=${API_HOST%%/*}

WORK=$(mktemp -d)
STANDIN_PID=
cleanup() {
  [[ -n $STANDIN_PID ]] && kill "$STANDIN_PID" 2>/dev/null && wait "$STANDIN_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# Only this namespace sees the loopback address and the host name.
mount --make-rprivate /
ip link set lo up
printf '127.0.0.1 localhost %s\n' "$API_HOST" >"$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts

KEY=bench-secret-key
TOKEN=bench-system-token
mkdir -p "$WORK/tls"
"$STANDIN" --port 443 --secret-key "$KEY" --tls "$WORK/tls" --tls-name "$API_HOST" >"$WORK/standin.out" 2>&1 &
STANDIN_PID=$!
for _ in $(seq 200); do grep -q '^listening ' "$WORK/standin.out" && break; sleep 0.05; done
grep -q '^listening ' "$WORK/standin.out" || { echo "compare.sh: the stand-in did not start:" >&2; cat "$WORK/standin.out" >&2; exit 1; }
CA=$WORK/tls/ca.pem

# The system root of the install: the stand-in tools, a temporary directory, the value files.
ROOT=$WORK/root
mkdir -p "$ROOT/usr/sbin" "$ROOT/usr/bin" "$ROOT/private/tmp" "$ROOT/etc"
chmod 1777 "$ROOT/private/tmp"
cp "$BUILD/tests/tavrin_standin_installer" "$ROOT/usr/sbin/installer"
cp "$BUILD/tests/tavrin_standin_security" "$ROOT/usr/bin/security"
printf '%s\n' "$TOKEN" >"$ROOT/etc/token"
printf '%s\n' "$KEY" >"$ROOT/etc/key"
chmod 600 "$ROOT/etc/token" "$ROOT/etc/key"

install_once() {
  env -u TAVRINMFASETUP_LOG_LEVEL TAVRIN_SYSTEM_ROOT="$ROOT" TAVRIN_TEST_CA_FILE="$CA" \
    "$PROGRAM" --quiet --api-url "$API_URL" --system-token "@$ROOT/etc/token" --secret-key "@$ROOT/etc/key" \
    >/dev/null 2>"$WORK/install.err" || { echo "compare.sh: the install failed:" >&2; cat "$WORK/install.err" >&2; exit 1; }
  rm -f "$ROOT"/private/tmp/tavrinmfa-setup-*.log
}

# The floor: the same request (path, headers, a body of the same shape, signed with the same key).
BODY='{"appVer":"2.0.0","params":[{"lastInstallDate":"","macAddress":"","osVersion":"Version 14.0","silentMode":"True"}],"systemToken":"'$TOKEN'"}'
SIGNATURE=$(printf '%s' "$BODY" | openssl dgst -sha256 -hmac "$KEY" -r | cut -d' ' -f1)
post_once() {
  curl -sS --fail-with-body -o /dev/null --cacert "$CA" -X POST "${API_URL%/}/api/app/init" \
    -H 'Content-Type: application/json' -H 'Accept: application/json' -H "X-Tavrin-Signature: $SIGNATURE" \
    --data-binary "$BODY" || { echo "compare.sh: the floor's POST failed" >&2; exit 1; }
}

# The two tool runs as the install makes them (a shell fork costs a little more than the program's spawn).
PACKAGE=$BUILD/TavrinMFASetup.app/Contents/Resources/TavrinMFA.pkg
tools_once() {
  TAVRIN_SYSTEM_ROOT="$ROOT" "$ROOT/usr/bin/security" authorizationdb read system.login.console >/dev/null 2>&1 &&
    TAVRIN_SYSTEM_ROOT="$ROOT" "$ROOT/usr/sbin/installer" -pkg "$PACKAGE" -target / >/dev/null 2>&1 ||
    { echo "compare.sh: a stand-in tool failed" >&2; exit 1; }
}
post_tools_once() { post_once; tools_once; }

now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
declare -a install_us post_us tools_us
timed() { local start end; start=$(now_us); "$1"; end=$(now_us); echo $((end - start)); }

install_once; post_tools_once  # warm the page cache and the stand-in
for ((i = 0; i < ROUNDS; i++)); do
  if ((i % 2 == 0)); then
    install_us+=("$(timed install_once)"); post_us+=("$(timed post_once)"); tools_us+=("$(timed post_tools_once)")
  else
    tools_us+=("$(timed post_tools_once)"); post_us+=("$(timed post_once)"); install_us+=("$(timed install_once)")
  fi
done

stats() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {printf "%d %d", v[1], (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
read -r imin imed <<<"$(stats "${install_us[@]}")"
read -r pmin pmed <<<"$(stats "${post_us[@]}")"
read -r tmin tmed <<<"$(stats "${tools_us[@]}")"
ms() { awk -v us="$1" 'BEGIN {printf "%.1f ms", us / 1000}'; }
echo "rounds: $ROUNDS (interleaved, order reversing)"
printf '%-34s min %-10s median %s\n' "headless install (TavrinMFASetup)" "$(ms "$imin")" "$(ms "$imed")"
printf '%-34s min %-10s median %s\n' "floor: one TLS POST (curl)" "$(ms "$pmin")" "$(ms "$pmed")"
printf '%-34s min %-10s median %s\n' "floor + the two tool runs" "$(ms "$tmin")" "$(ms "$tmed")"
awk -v a="$imed" -v b="$pmed" -v c="$imin" -v d="$pmin" \
  'BEGIN {printf "ratio install/floor: median %.2fx, min %.2fx (goal <= 1.2x)\n", a / b, c / d}'
awk -v a="$imed" -v b="$tmed" -v c="$imin" -v d="$tmin" \
  'BEGIN {printf "ratio install/(floor + tool runs): median %.2fx, min %.2fx; own gap %.1f ms (median)\n", a / b, c / d, (a - b) / 1000}'
