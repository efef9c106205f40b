#!/usr/bin/env bash
# One full login on this machine: builds the tree, starts the vendor stand-in (API and prompt page), installs
# the production bundle and its preferences into a temporary system root, runs the stand-in authorization
# host (in a window when there is a display, else under Xvfb), and shows the published result and the
# attempt's log lines.
#
#   scripts/demo-login.sh [--auto-approve | --no-auto-approve] [--tls] [--user NAME]
#
# The prompt page shows a card with an Approve button. With auto-approve the page presses it itself after a
# moment, so the command runs unattended; that is the default when standard input is not a terminal or CI is
# set, and TAVRIN_DEMO_AUTO_APPROVE=1 or 0 decides otherwise. --tls serves the API over HTTPS with a test
# certificate authority that only this run trusts (TAVRIN_TEST_CA_FILE).
set -euo pipefail
cd "$(dirname "$0")/.."

USERNAME=alice
TLS=0
if [[ -n "${TAVRIN_DEMO_AUTO_APPROVE:-}" ]]; then
  AUTO=$([[ "$TAVRIN_DEMO_AUTO_APPROVE" == 1 ]] && echo 1 || echo 0)
elif [[ ! -t 0 || -n "${CI:-}" ]]; then
  AUTO=1
else
  AUTO=0
fi
while [[ $# -gt 0 ]]; do
  case "$1" in
    --auto-approve) AUTO=1 ;;
    --no-auto-approve) AUTO=0 ;;
    --tls) TLS=1 ;;
    --user) [[ $# -ge 2 ]] || { echo "demo-login: --user needs a name" >&2; exit 64; }; USERNAME=$2; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "demo-login: unknown option $1 (see --help)" >&2; exit 64 ;;
  esac
  shift
done

bash scripts/install-deps.sh
# A build of its own: release-like (no development header), warnings not fatal (that is the CI's job).
BUILD=build/demo
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" --target tavrin-authhost TavrinMFA_bundle tavrin-vendor-standin

ROOT="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-demo-XXXXXX")"
STANDIN_PID=""
cleanup() {
  if [[ -n "$STANDIN_PID" ]]; then kill "$STANDIN_PID" 2>/dev/null || true; wait "$STANDIN_PID" 2>/dev/null || true; fi
  rm -rf "$ROOT"
}
trap cleanup EXIT
mkdir -m 0700 "$ROOT/demo"

# Fresh credentials for this run only; the key reaches the stand-in through a file, not the command line.
SECRET_KEY=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
SYSTEM_TOKEN=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
install -m 0600 /dev/null "$ROOT/demo/secret-key"
printf '%s\n' "$SECRET_KEY" >"$ROOT/demo/secret-key"

standin_args=(--secret-key-file "$ROOT/demo/secret-key")
[[ "$AUTO" == 1 ]] && standin_args+=(--auto-approve 1500)
[[ "$TLS" == 1 ]] && standin_args+=(--tls "$ROOT/demo")
"$BUILD/tests/tavrin-vendor-standin" "${standin_args[@]}" >"$ROOT/demo/standin.out" 2>&1 &
STANDIN_PID=$!
for _ in $(seq 100); do grep -q '^listening ' "$ROOT/demo/standin.out" && break; sleep 0.05; done
API_BASE=$(sed -n 's/^listening //p' "$ROOT/demo/standin.out")
[[ -n "$API_BASE" ]] || { echo "demo-login: the vendor stand-in did not start:" >&2; cat "$ROOT/demo/standin.out" >&2; exit 1; }
CA_FILE=$(sed -n 's/^ca-file //p' "$ROOT/demo/standin.out")

# A free loopback port for the prompt's redirect (a connection that succeeds means it is taken).
CALLBACK_PORT=""
for _ in $(seq 50); do
  p=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then CALLBACK_PORT=$p; break; fi
done
[[ -n "$CALLBACK_PORT" ]] || { echo "demo-login: no free loopback port found" >&2; exit 1; }

bash scripts/install-bundle.sh "$ROOT" "$BUILD" >/dev/null
mkdir -p "$ROOT/Library/Preferences" "$ROOT/private/var/tmp"
cat >"$ROOT/Library/Preferences/com.tavrin.macos.mfa.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>apiBaseURL</key><string>$API_BASE</string>
  <key>systemToken</key><string>$SYSTEM_TOKEN</string>
  <key>secretKey</key><string>$SECRET_KEY</string>
  <key>callbackURL</key><string>http://127.0.0.1:$CALLBACK_PORT/tavrin/callback</string>
  <key>failMode</key><string>deny</string>
  <key>offlineAuth</key><false/>
  <key>rememberDeviceIPCheckEnabled</key><false/>
  <key>logLevel</key><integer>${TAVRINMFA_LOG_LEVEL:-2}</integer>
</dict>
</plist>
EOF
# The log writer appends only to a file that grants nothing to others; owner-readable so it can be shown.
install -m 0600 /dev/null "$ROOT/private/var/tmp/TavrinMFA.log"

host=("$BUILD/authhost/tavrin-authhost" --context-username "$USERNAME" --timeout 120)
if [[ -z "${DISPLAY:-}" ]]; then host=(xvfb-run -a -s "-screen 0 1440x900x24" "${host[@]}"); fi

echo "== system root: $ROOT"
echo "== vendor stand-in: $API_BASE ($(sed -n 's/^prompt-pages //p' "$ROOT/demo/standin.out") for the prompt page)"
if [[ "$AUTO" == 1 ]]; then
  echo "== the prompt page approves by itself after 1.5 s"
else
  echo "== press Approve on the prompt card (or its close button to refuse)"
fi
echo "== tavrin-authhost --context-username $USERNAME"
status=0
env -u TAVRINMFA_LOG_LEVEL TAVRIN_SYSTEM_ROOT="$ROOT" ${CA_FILE:+TAVRIN_TEST_CA_FILE="$CA_FILE"} "${host[@]}" || status=$?
echo "== host exit status: $status"
echo "== /private/var/tmp/TavrinMFA.log"
cat "$ROOT/private/var/tmp/TavrinMFA.log"
exit "$status"
