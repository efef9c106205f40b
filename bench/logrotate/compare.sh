#!/usr/bin/env bash
# Times tavrinmfa-logrotate and Debian's logrotate on the same rotation work: one log above the size limit
# and a thousand numbered archives, half of them past the 90-day retention. Each run gets a fresh copy.
# Usage: compare.sh [path/to/tavrinmfa-logrotate] [rounds]   (run as root; installs logrotate if missing)
set -euo pipefail

tool=${1:-$(dirname "$0")/../../build/release/logrotate/tavrinmfa-logrotate}
rounds=${2:-3}
[[ $(id -u) -eq 0 ]] || { echo "compare.sh: run as root" >&2; exit 1; }
[[ -x $tool ]] || { echo "compare.sh: no tool at $tool (build target tavrinmfa-logrotate)" >&2; exit 1; }

if ! command -v logrotate >/dev/null 2>&1 && [[ ! -x /usr/sbin/logrotate ]]; then
  apt-get install -y --no-install-recommends logrotate >/dev/null
fi
logrotate_bin=$(command -v logrotate || echo /usr/sbin/logrotate)
getent group admin >/dev/null || groupadd --system admin
getent passwd _securityagent >/dev/null ||
  useradd --system --no-create-home --shell /usr/sbin/nologin _securityagent

work=$(mktemp -d)
trap 'chattr -R -a "$work" 2>/dev/null || true; rm -rf "$work"' EXIT

# fill DIR: the active log (5 MiB) and TavrinMFA.log.1..1000, the odd ones 100 days old, the even ones 1 day.
fill() {
  local dir=$1 now old new i
  mkdir -p "$dir"
  head -c $((5 * 1024 * 1024)) /dev/zero | tr '\0' 'x' >"$dir/TavrinMFA.log"
  now=$(date +%s)
  old=$((now - 100 * 86400))
  new=$((now - 86400))
  for ((i = 1; i <= 1000; i++)); do
    printf 'archived line %d\n' "$i" >"$dir/TavrinMFA.log.$i"
    if ((i % 2)); then touch -d "@$old" "$dir/TavrinMFA.log.$i"; else touch -d "@$new" "$dir/TavrinMFA.log.$i"; fi
  done
}

elapsed_ms() { # command...
  local t0 t1
  t0=$(date +%s%N)
  "$@"
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}

ours=()
theirs=()
for ((r = 1; r <= rounds; r++)); do
  root="$work/ours$r"
  mkdir -p "$root/Library/Application Support/Tavrin"
  fill "$root/private/var/tmp"
  ours+=("$(TAVRIN_SYSTEM_ROOT=$root elapsed_ms "$tool" --rotate-if-needed)")
  left=$(find "$root/private/var/tmp" -name 'TavrinMFA.log.*' | wc -l)
  [[ $left -eq 501 ]] || { echo "compare.sh: tavrinmfa-logrotate left $left archives, expected 501" >&2; exit 1; }

  dir="$work/theirs$r"
  fill "$dir"
  cat >"$work/theirs$r.conf" <<CONF
$dir/TavrinMFA.log {
  size 4M
  rotate 2000
  maxage 90
  nocompress
  missingok
  create 0640 root admin
}
CONF
  theirs+=("$(elapsed_ms "$logrotate_bin" -s "$work/theirs$r.state" "$work/theirs$r.conf")")
  left=$(find "$dir" -name 'TavrinMFA.log.*' | wc -l)
  [[ $left -eq 501 ]] || { echo "compare.sh: logrotate left $left archives, expected 501" >&2; exit 1; }
done

best() { printf '%s\n' "$@" | sort -n | head -1; }
echo "work: 5 MiB active log, 1000 archives (500 expired), $rounds rounds, fresh copy each"
echo "tavrinmfa-logrotate --rotate-if-needed: best $(best "${ours[@]}") ms (all: ${ours[*]})"
echo "logrotate (size 4M, maxage 90):         best $(best "${theirs[@]}") ms (all: ${theirs[*]})"
