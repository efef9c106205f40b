#!/usr/bin/env bash
# One full login on this machine: builds the tree, starts the vendor stand-in (API and prompt page), installs
# the production bundle and its preferences into a temporary system root, runs the stand-in authorization
# host (in a window when there is a display, else on a virtual screen), prints the host's lines and the
# attempt's log, and ends with a short summary: result, reason, duration and where the full log is kept.
#
#   scripts/demo-login.sh [--auto-approve | --no-auto-approve] [--tls] [--user NAME]
#
# The prompt page shows a card with an Approve button. With auto-approve the page presses it itself after a
# moment, so the command runs unattended. Without a display nobody could press it, so auto-approve is on and
# --no-auto-approve is refused; with a display it is the default when standard input is not a terminal or CI
# is set, and TAVRIN_DEMO_AUTO_APPROVE=1 or 0 decides otherwise. --tls serves the API over HTTPS with a test
# certificate authority that only this run trusts (TAVRIN_TEST_CA_FILE).
set -euo pipefail
cd "$(dirname "$0")/.."

USERNAME=alice
TLS=0
AUTO=""
if [[ -n "${TAVRIN_DEMO_AUTO_APPROVE:-}" ]]; then
  AUTO=$([[ "$TAVRIN_DEMO_AUTO_APPROVE" == 1 ]] && echo 1 || echo 0)
fi
while [[ $# -gt 0 ]]; do
  case "$1" in
    --auto-approve) AUTO=1 ;;
    --no-auto-approve) AUTO=0 ;;
    --tls) TLS=1 ;;
    --user) [[ $# -ge 2 ]] || { echo "demo-login: --user needs a name" >&2; exit 64; }; USERNAME=$2; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "demo-login: unknown option $1 (see --help)" >&2; exit 64 ;;
  esac
  shift
done

HAVE_DISPLAY=0
[[ -n "${DISPLAY:-}" ]] && HAVE_DISPLAY=1
if [[ "$HAVE_DISPLAY" == 0 ]]; then
  if [[ "$AUTO" == 0 ]]; then
    echo "demo-login: without auto-approve someone must press Approve, and there is no display here to press it on (DISPLAY is not set)" >&2
    exit 64
  fi
  AUTO=1
elif [[ -z "$AUTO" ]]; then
  AUTO=$([[ ! -t 0 || -n "${CI:-}" ]] && echo 1 || echo 0)
fi

# Ctrl-C reaches only this script (every helper runs in a session of its own); it ends the login through
# the host's own interrupt handling and cleans up.
INTERRUPTED=0
HOST_PID=""
STANDIN_PID=""
XVFB_PID=""
ROOT=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in "$HOST_PID" "$STANDIN_PID" "$XVFB_PID"; do
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  done
  for pid in "$HOST_PID" "$STANDIN_PID" "$XVFB_PID"; do
    [[ -n "$pid" ]] && wait "$pid" 2>/dev/null || true
  done
  [[ -n "$ROOT" ]] && rm -rf "$ROOT"
  if [[ "$INTERRUPTED" == 1 ]]; then
    echo "demo-login: interrupted; the login was abandoned, nothing was published, and all it started is stopped" >&2
    exit 130
  fi
  exit "$status"
}
interrupt() {
  INTERRUPTED=1
  if [[ -n "$HOST_PID" ]]; then
    kill -INT "$HOST_PID" 2>/dev/null || true
  else
    exit 130
  fi
}
trap cleanup EXIT
trap interrupt INT TERM

bash scripts/install-deps.sh
# A build of its own: release-like (no development header), warnings not fatal (that is the CI's job).
BUILD=build/demo
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" --target tavrin-authhost TavrinMFA_bundle tavrin-vendor-standin
FULL_LOG="$(pwd)/$BUILD/demo-login.log"

ROOT="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-demo-XXXXXX")"
RUN="$ROOT/demo"
mkdir -m 0700 "$RUN"

# Fresh credentials for this run only; the key reaches the stand-in through a file, not the command line.
SECRET_KEY=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
SYSTEM_TOKEN=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
install -m 0600 /dev/null "$RUN/secret-key"
printf '%s\n' "$SECRET_KEY" >"$RUN/secret-key"

standin_args=(--secret-key-file "$RUN/secret-key")
[[ "$AUTO" == 1 ]] && standin_args+=(--auto-approve 1500)
[[ "$TLS" == 1 ]] && standin_args+=(--tls "$RUN")
setsid "$BUILD/tests/tavrin-vendor-standin" "${standin_args[@]}" >"$RUN/standin.out" 2>&1 &
STANDIN_PID=$!
for _ in $(seq 200); do grep -q '^listening ' "$RUN/standin.out" && break; sleep 0.05; done
API_BASE=$(sed -n 's/^listening //p' "$RUN/standin.out")
[[ -n "$API_BASE" ]] || { echo "demo-login: the vendor stand-in did not start:" >&2; cat "$RUN/standin.out" >&2; exit 1; }
CA_FILE=$(sed -n 's/^ca-file //p' "$RUN/standin.out")

# No display: a virtual screen of our own, which picks a free display number itself and admits only the
# clients holding this run's cookie.
if [[ "$HAVE_DISPLAY" == 0 ]]; then
  cookie=$(mcookie)
  install -m 0600 /dev/null "$RUN/server.auth"
  install -m 0600 /dev/null "$RUN/client.auth"
  xauth -q -f "$RUN/server.auth" add :0 . "$cookie"
  setsid Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp -auth "$RUN/server.auth" \
    3>"$RUN/display" 2>"$RUN/xvfb.err" &
  XVFB_PID=$!
  for _ in $(seq 400); do
    [[ -s "$RUN/display" ]] && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.05
  done
  [[ -s "$RUN/display" ]] || { echo "demo-login: the virtual screen did not start:" >&2; cat "$RUN/xvfb.err" >&2; exit 1; }
  DISPLAY=":$(tr -dc 0-9 <"$RUN/display")"
  export DISPLAY
  export XAUTHORITY="$RUN/client.auth"
  xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
fi

# The prompt's redirect listener needs a loopback port. One outside the kernel's range for outgoing
# connections cannot be taken by a client socket meanwhile; a bind (as the listener does it) proves it free.
read -r EPHEMERAL_LOW EPHEMERAL_HIGH </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || {
  EPHEMERAL_LOW=32768
  EPHEMERAL_HIGH=60999
}
pick_port() {
  local lows=$((EPHEMERAL_LOW > 10000 ? EPHEMERAL_LOW - 10000 : 0))
  local highs=$((EPHEMERAL_HIGH < 65535 ? 65535 - EPHEMERAL_HIGH : 0))
  local _ n p
  for _ in $(seq 50); do
    ((lows + highs > 0)) || return 1
    n=$(((RANDOM * 32768 + RANDOM) % (lows + highs)))
    if ((n < lows)); then p=$((10000 + n)); else p=$((EPHEMERAL_HIGH + 1 + n - lows)); fi
    if perl -MSocket -e 'socket(my $s, PF_INET, SOCK_STREAM, 0) or exit 2;
        setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1);
        exit(bind($s, sockaddr_in($ARGV[0], inet_aton("127.0.0.1"))) ? 0 : 1)' "$p"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

bash scripts/install-bundle.sh "$ROOT" "$BUILD" >/dev/null
mkdir -p "$ROOT/Library/Preferences" "$ROOT/private/var/tmp"
LOG="$ROOT/private/var/tmp/TavrinMFA.log"
write_preferences() {
  cat >"$ROOT/Library/Preferences/com.tavrin.macos.mfa.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>apiBaseURL</key><string>$API_BASE</string>
  <key>systemToken</key><string>$SYSTEM_TOKEN</string>
  <key>secretKey</key><string>$SECRET_KEY</string>
  <key>callbackURL</key><string>http://127.0.0.1:$1/tavrin/callback</string>
  <key>failMode</key><string>deny</string>
  <key>offlineAuth</key><false/>
  <key>rememberDeviceIPCheckEnabled</key><false/>
  <key>logLevel</key><integer>${TAVRINMFA_LOG_LEVEL:-2}</integer>
</dict>
</plist>
EOF
}

echo "== system root: $ROOT"
echo "== vendor stand-in: $API_BASE ($(sed -n 's/^prompt-pages //p' "$RUN/standin.out") for the prompt page)"
if [[ "$HAVE_DISPLAY" == 0 ]]; then
  echo "== no display: the prompt opens on a virtual screen ($DISPLAY) nobody can see, so its page approves by itself after 1.5 s"
elif [[ "$AUTO" == 1 ]]; then
  echo "== the prompt page approves by itself after 1.5 s"
else
  echo "== press Approve on the prompt card (or its close button to refuse)"
fi

# Runs one login; a listener that lost its port to another program in the meantime is retried on another.
status=0
attempts=0
started=$(date +%s%N)
while :; do
  attempts=$((attempts + 1))
  port=$(pick_port) || { echo "demo-login: no free loopback port found outside $EPHEMERAL_LOW-$EPHEMERAL_HIGH" >&2; exit 1; }
  write_preferences "$port"
  # The log writer appends only to a file that grants nothing to others; owner-readable so it can be shown.
  rm -f "$LOG"
  install -m 0600 /dev/null "$LOG"
  echo "== tavrin-authhost --context-username $USERNAME (callback port $port)"
  status=0
  setsid env -u TAVRINMFA_LOG_LEVEL TAVRIN_SYSTEM_ROOT="$ROOT" ${CA_FILE:+TAVRIN_TEST_CA_FILE="$CA_FILE"} \
    "$BUILD/authhost/tavrin-authhost" --context-username "$USERNAME" --timeout 120 >"$RUN/host.out" 2>"$RUN/host.err" &
  HOST_PID=$!
  wait "$HOST_PID" || status=$?
  # A Ctrl-C interrupts the wait, not the host: wait again for the host to end the mechanism.
  while [[ "$INTERRUPTED" == 1 ]] && kill -0 "$HOST_PID" 2>/dev/null; do wait "$HOST_PID" || status=$?; done
  HOST_PID=""
  [[ "$INTERRUPTED" == 1 ]] && exit 130
  if [[ "$attempts" -lt 5 ]] && grep -q 'event=callback_listen_fail .*reason=bind errno=98' "$LOG"; then
    echo "== callback port $port was taken before the listener bound it; once more on another port"
    continue
  fi
  break
done
ended=$(date +%s%N)

cat "$RUN/host.out"
cat "$RUN/host.err" >&2
echo "== /private/var/tmp/TavrinMFA.log"
cat "$LOG"
{
  echo "== tavrin-authhost (exit status $status)"
  cat "$RUN/host.out" "$RUN/host.err"
  echo "== /private/var/tmp/TavrinMFA.log"
  cat "$LOG"
} >"$FULL_LOG"

result=$(sed -n 's/^result=//p' "$RUN/host.out" | tail -n 1)
reason=$(grep 'event=auth_attempt_end ' "$LOG" | tail -n 1 | sed -n 's/.* reason=\([^ ]*\).*/\1/p')
elapsed_ms=$(((ended - started) / 1000000))
echo "== summary"
echo "result:   ${result:-none} (host exit status $status)"
echo "reason:   ${reason:--}"
printf 'duration: %d.%01d s%s\n' $((elapsed_ms / 1000)) $((elapsed_ms % 1000 / 100)) \
  "$([[ "$attempts" -gt 1 ]] && echo " ($attempts attempts)")"
echo "full log: $FULL_LOG"
exit "$status"
