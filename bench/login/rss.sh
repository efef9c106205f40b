#!/usr/bin/env bash
# Memory per login: N approved logins in one stand-in host (--repeat N) against the vendor stand-in, on a
# display of its own (Xvfb), sampling the host's resident set after each attempt.
#
#   bench/login/rss.sh [BUILD_DIR] [N]      (defaults: build/ci, 1000)
#
# Prints one line per attempt ("attempt=<i> rssKB=<kB> ...") and at the end the growth per login between
# the end of warm-up (attempt N/5) and the last attempt, as a least-squares slope over that span.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build/ci}
COUNT=${2:-1000}

WORK="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-rss-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
ROOT="$WORK/root"
mkdir -p -m 0700 "$WORK/run" "$ROOT"

# Copies, so that a rebuild during a long run changes nothing under it.
cp "$BUILD/authhost/tavrin-authhost" "$BUILD/tests/tavrin-vendor-standin" "$WORK/run/"
bash scripts/install-bundle.sh "$ROOT" "$BUILD" >/dev/null

SECRET_KEY=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
SYSTEM_TOKEN=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
install -m 0600 /dev/null "$WORK/run/secret-key"
printf '%s\n' "$SECRET_KEY" >"$WORK/run/secret-key"
"$WORK/run/tavrin-vendor-standin" --secret-key-file "$WORK/run/secret-key" --auto-approve 0 >"$WORK/run/standin.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening ' "$WORK/run/standin.out" && break; sleep 0.05; done
API_BASE=$(sed -n 's/^listening //p' "$WORK/run/standin.out")
[[ -n "$API_BASE" ]] || { echo "rss: the vendor stand-in did not start" >&2; exit 1; }

CALLBACK_PORT=""
for _ in $(seq 50); do
  p=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then CALLBACK_PORT=$p; break; fi
done
[[ -n "$CALLBACK_PORT" ]] || { echo "rss: no free loopback port found" >&2; exit 1; }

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
  <key>logLevel</key><integer>1</integer>
</dict>
</plist>
EOF
install -m 0600 /dev/null "$ROOT/private/var/tmp/TavrinMFA.log"

# A display of our own, so the host's pid is the one sampled.
exec 4>"$WORK/run/displayfd"
Xvfb -displayfd 4 -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$WORK/run/displayfd" ]] && break; sleep 0.05; done
DISPLAY_NUMBER=$(head -n1 "$WORK/run/displayfd")
[[ -n "$DISPLAY_NUMBER" ]] || { echo "rss: Xvfb did not start" >&2; exit 1; }

mkfifo "$WORK/run/out"
env -u TAVRINMFA_LOG_LEVEL DISPLAY=":$DISPLAY_NUMBER" TAVRIN_SYSTEM_ROOT="$ROOT" \
  "$WORK/run/tavrin-authhost" --context-username alice --timeout 60 --repeat "$COUNT" >"$WORK/run/out" 2>"$WORK/run/err" &
HOST=$!
pids+=("$HOST")
: >"$WORK/run/samples"
while IFS= read -r line; do
  case "$line" in
    attempt=*)
      rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$HOST/status" 2>/dev/null || true)
      echo "${line%% *} rssKB=${rss:--} ${line#* }"
      # The last attempt's line may come as the host exits.
      [[ -n "$rss" ]] && echo "${line%% *} $rss" | sed 's/^attempt=//' >>"$WORK/run/samples"
      ;;
  esac
done <"$WORK/run/out"
wait "$HOST" || { echo "rss: host exit status $?" >&2; cat "$WORK/run/err" >&2; }
awk -v n="$COUNT" '
  { i = $1; r = $2; if (i >= n / 5) { sx += i; sy += r; sxx += i * i; sxy += i * r; k++ } if (i == int(n / 5)) a = r; last = r; li = i }
  END {
    if (k < 2) { print "rss: too few attempts" > "/dev/stderr"; exit 1 }
    slope = (k * sxy - sx * sy) / (k * sxx - sx * sx)
    printf "attempts=%d warmupEnd=%d rssKB(warmupEnd)=%d rssKB(attempt %d)=%d slopeKBPerLogin=%.2f\n", n, int(n / 5), a, li, last, slope
  }' "$WORK/run/samples"
