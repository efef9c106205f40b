#!/usr/bin/env bash
# Times tavrinmfa-logrotate against Debian's logrotate on the same rotation work: one 5 MiB log above the
# size limit and N numbered archives as an earlier run leaves them (root:admin 0640), the odd ones 100 days
# old and pruned, the even ones a day old and kept; the log becomes one new archive.
# Every round gives each tool a fresh copy of the fixture, flushes the filesystem before timing each tool,
# and alternates which tool goes first. Prints median and min per tool and their ratios (ours / theirs).
#
# Usage: compare.sh [path/to/tavrinmfa-logrotate] [rounds] [archive counts...]
#   defaults: build/ci's tool (any build with the system-root option), 9 rounds, 0 250 1000 4000 archives
#   COMPARE_DIR=/dev/shm puts the fixtures there (default: $TMPDIR or /tmp); on a disk the journal commits of
#   the unlinks, renames and fsyncs dominate, on tmpfs the tools' own work shows.
#   COMPARE_STRACE=1 also prints each tool's syscall count (strace -c -f) from one extra, untimed run.
# Run as root. Where the host lacks the admin group or the _securityagent account, the script runs in a
# private mount namespace over copies of /etc/passwd and /etc/group that have them; the host is unchanged.
set -euo pipefail

tool=${1:-$(dirname "$0")/../../build/ci/logrotate/tavrinmfa-logrotate}
rounds=${2:-9}
shift $(($# > 2 ? 2 : $#))
counts=("$@")
((${#counts[@]})) || counts=(0 250 1000 4000)

[[ $(id -u) -eq 0 ]] || { echo "compare.sh: run as root" >&2; exit 1; }
[[ -x $tool ]] || { echo "compare.sh: no tool at $tool (build target tavrinmfa-logrotate)" >&2; exit 1; }
tool=$(realpath "$tool")
logrotate_bin=$(command -v logrotate || echo /usr/sbin/logrotate)
[[ -x $logrotate_bin ]] || { echo "compare.sh: Debian's logrotate is not installed (apt-get install logrotate)" >&2; exit 1; }

accounts_present() { getent group admin >/dev/null && getent passwd _securityagent >/dev/null; }
if ! accounts_present && [[ -z ${COMPARE_IN_NAMESPACE:-} ]]; then
  exec env COMPARE_IN_NAMESPACE=1 unshare --mount --propagation private "$0" "$tool" "$rounds" "${counts[@]}"
fi

work=$(mktemp -d -p "${COMPARE_DIR:-${TMPDIR:-/tmp}}")
trap 'chattr -R -a "$work" 2>/dev/null || true; rm -rf "$work"' EXIT

if ! accounts_present; then
  cp /etc/passwd /etc/group "$work/"
  getent group admin >/dev/null || echo 'admin:x:64990:' >>"$work/group"
  getent passwd _securityagent >/dev/null ||
    echo '_securityagent:x:64991:64990::/nonexistent:/usr/sbin/nologin' >>"$work/passwd"
  mount --bind "$work/passwd" /etc/passwd
  mount --bind "$work/group" /etc/group
fi

# fill DIR N: the fixture described above.
fill() {
  local dir=$1 n=$2 now i odd=() even=()
  mkdir -p "$dir"
  head -c $((5 * 1024 * 1024)) /dev/zero | tr '\0' 'x' >"$dir/TavrinMFA.log"
  for ((i = 1; i <= n; i++)); do
    printf 'archived line %d\n' "$i" >"$dir/TavrinMFA.log.$i"
    if ((i % 2)); then odd+=("TavrinMFA.log.$i"); else even+=("TavrinMFA.log.$i"); fi
  done
  chgrp admin "$dir"/TavrinMFA.log*
  chmod 0640 "$dir"/TavrinMFA.log*
  now=$(date +%s)
  ((${#odd[@]} == 0)) || (cd "$dir" && touch -d "@$((now - 100 * 86400))" "${odd[@]}")
  ((${#even[@]} == 0)) || (cd "$dir" && touch -d "@$((now - 86400))" "${even[@]}")
}

# fresh N: copies the fixture for both tools, the previous copies removed.
fresh() {
  local n=$1
  chattr -R -a "$work/ours" 2>/dev/null || true
  rm -rf "$work/ours" "$work/theirs" "$work/theirs.state"
  mkdir -p "$work/ours/Library/Application Support/Tavrin" "$work/ours/private/var"
  cp -a "$work/template$n" "$work/ours/private/var/tmp"
  cp -a "$work/template$n" "$work/theirs"
  cat >"$work/theirs.conf" <<CONF
$work/theirs/TavrinMFA.log {
  size 4M
  rotate $((n + 1))
  maxage 90
  nocompress
  missingok
  create 0640 root admin
}
CONF
}

run_ours() { TAVRIN_SYSTEM_ROOT="$work/ours" "$@" "$tool" --rotate-if-needed; }
run_theirs() { "$@" "$logrotate_bin" -s "$work/theirs.state" "$work/theirs.conf"; }

# check WHO DIR N: the tool kept the young archives and made one more.
check() {
  local left
  left=$(find "$2" -name 'TavrinMFA.log.*' | wc -l)
  [[ $left -eq $(($3 / 2 + 1)) ]] || { echo "compare.sh: $1 left $left archives, expected $(($3 / 2 + 1))" >&2; exit 1; }
}

# timed WHO N: microseconds of one run on a flushed fixture.
timed() {
  local t0 t1 dir
  sync -f "$work"
  t0=${EPOCHREALTIME/./}
  if [[ $1 == ours ]]; then run_ours; else run_theirs; fi
  t1=${EPOCHREALTIME/./}
  if [[ $1 == ours ]]; then dir="$work/ours/private/var/tmp"; else dir="$work/theirs"; fi
  check "$1" "$dir" "$2"
  echo $((t1 - t0))
}

syscalls() { # WHO N
  local out="$work/strace.out"
  fresh "$2"
  if [[ $1 == ours ]]; then run_ours strace -c -f -o "$out"; else run_theirs strace -c -f -o "$out"; fi
  awk '$NF == "total" { print $(NF - 2) + 0 }' "$out"
}

# stats VALUES...: "median min" in milliseconds.
stats() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f %.2f", m / 1000, v[1] / 1000 }'; }

echo "work: 5 MiB active log rotated, N archives (half expired); $rounds rounds, fresh flushed copy per tool, order alternating"
echo "tool: $tool; fixtures in $(df --output=fstype "$work" | tail -1) at $work"
echo "logrotate: $("$logrotate_bin" --version 2>&1 | head -1)"
printf '%-9s %-26s %-26s %-13s %-10s%s\n' archives "tavrinmfa-logrotate ms" "logrotate ms" "ratio median" "ratio min" \
  "${COMPARE_STRACE:+  syscalls ours/theirs}"
for n in "${counts[@]}"; do
  fill "$work/template$n" "$n"
  ours=()
  theirs=()
  for ((r = 1; r <= rounds; r++)); do
    fresh "$n"
    if ((r % 2)); then
      ours+=("$(timed ours "$n")")
      theirs+=("$(timed theirs "$n")")
    else
      theirs+=("$(timed theirs "$n")")
      ours+=("$(timed ours "$n")")
    fi
  done
  read -r om omin <<<"$(stats "${ours[@]}")"
  read -r tm tmin <<<"$(stats "${theirs[@]}")"
  extra=""
  [[ -z ${COMPARE_STRACE:-} ]] || extra="  $(syscalls ours "$n") / $(syscalls theirs "$n")"
  printf '%-9s %-26s %-26s %-13s %-10s%s\n' "$n" "median $om, min $omin" "median $tm, min $tmin" \
    "$(awk -v a="$om" -v b="$tm" 'BEGIN { printf "%.2fx", a / b }')" \
    "$(awk -v a="$omin" -v b="$tmin" 'BEGIN { printf "%.2fx", a / b }')" "$extra"
  rm -rf "$work/template$n"
done
