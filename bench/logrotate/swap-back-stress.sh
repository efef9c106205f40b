#!/usr/bin/env bash
# Stress of the exchange back after a failed publication: two writers append numbered lines as
# _securityagent (one holding its descriptor, one opening the log for each line) while the tool runs again
# and again with the publish-fails seam; with "kill", each run is stopped after its exchange, continued and
# killed a random moment later, mostly during the exchange back. Afterwards every line must be in exactly
# one file. Prints runs, how they ended, lines written, lost and duplicated.
# Usage: swap-back-stress.sh [path/to/tavrinmfa-logrotate] [runs] [plain|kill]
#   the tool must be a build with the system-root option (build/ci); run as root, with the admin group and
#   the _securityagent account present.
set -euo pipefail

tool=${1:-$(dirname "$0")/../../build/ci/logrotate/tavrinmfa-logrotate}
runs=${2:-1000}
mode=${3:-plain}
[[ $(id -u) -eq 0 ]] || { echo "swap-back-stress.sh: run as root" >&2; exit 1; }
getent group admin >/dev/null && getent passwd _securityagent >/dev/null ||
  { echo "swap-back-stress.sh: needs the admin group and the _securityagent account" >&2; exit 1; }
tool=$(realpath "$tool")

root=$(mktemp -d)
logdir="$root/private/var/tmp"
trap 'kill $held $reopen 2>/dev/null || true; chattr -R -a "$root" 2>/dev/null || true; rm -rf "$root"' EXIT
mkdir -p "$root/Library/Application Support/Tavrin" "$logdir"
chmod 0755 "$root" "$root/private" "$root/private/var"
chmod 01777 "$logdir"
export TAVRIN_SYSTEM_ROOT=$root
"$tool" --prepare

# writer NAME MODE: appends "NAME i;" until the stop file appears, then prints how many it wrote.
writer() {
  setpriv --reuid=_securityagent --regid=nogroup --clear-groups bash -c '
    name=$1 mode=$2 path=$3 stop=$4 i=0
    if [[ $mode == held ]]; then exec 3>>"$path"; fi
    until [[ -e $stop ]]; do
      if [[ $mode == held ]]; then echo "$name $i;" >&3; else echo "$name $i;" >>"$path"; fi
      i=$((i + 1))
    done
    echo "$i"' writer "$1" "$2" "$logdir/TavrinMFA.log" "$root/stop"
}
writer held held >"$root/held.count" &
held=$!
writer reopen reopen >"$root/reopen.count" &
reopen=$!

declare -A ended=()
for ((r = 1; r <= runs; r++)); do
  before=$(stat -c %i "$logdir/TavrinMFA.log")
  if [[ $mode == kill ]]; then
    TAVRIN_TEST_LOGROTATE_FAULT=stop-after-exchange,publish-fails "$tool" --force 2>/dev/null &
    pid=$!
    # Wait for the stop after the exchange, then let it run for a random few steps of this loop.
    until [[ $(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null) == T ]]; do :; done
    spin=$((RANDOM % 40))
    kill -CONT "$pid"
    for ((s = 0; s < spin; s++)); do :; done
    kill -KILL "$pid" 2>/dev/null || true
    status=0
    { wait "$pid"; } 2>/dev/null || status=$?
  else
    status=0
    TAVRIN_TEST_LOGROTATE_FAULT=publish-fails "$tool" --force 2>/dev/null || status=$?
  fi
  # The old log active again means the exchange back was done.
  if [[ $(stat -c %i "$logdir/TavrinMFA.log") == "$before" ]]; then how="status-$status-after-exchange-back"
  else how="status-$status-before-exchange-back"; fi
  ended[$how]=$((${ended[$how]:-0} + 1))
done

touch "$root/stop"
wait "$held" "$reopen"
"$tool" --prepare  # the scan publishes what the last run left

held_count=$(cat "$root/held.count")
reopen_count=$(cat "$root/reopen.count")
leftovers=$(find "$logdir" -name '.TavrinMFA.log.new.*' | wc -l)
cat "$logdir"/* | awk -v held="$held_count" -v reopen="$reopen_count" -v runs="$runs" -v mode="$mode" \
  -v leftovers="$leftovers" -v ended="$(for k in "${!ended[@]}"; do printf '%s:%s ' "$k" "${ended[$k]}"; done)" '
  /^(held|reopen) [0-9]+;$/ { seen[$1 " " $2]++ }
  END {
    lost = 0; doubled = 0
    for (i = 0; i < held; i++) { n = seen["held " i ";"]; lost += n == 0; doubled += n > 1 }
    for (i = 0; i < reopen; i++) { n = seen["reopen " i ";"]; lost += n == 0; doubled += n > 1 }
    printf "mode %s: %d runs (%s), %d lines written (held %d, reopen %d): %d lost, %d duplicated, %d temporary files left\n",
      mode, runs, ended, held + reopen, held, reopen, lost, doubled, leftovers
  }'
