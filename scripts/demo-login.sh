#!/usr/bin/env bash
# One login attempt through the stand-in authorization host: builds the tree, installs the test bundle
# (real entry point and mechanism session, scripted coordinator) into a temporary system root, runs the host
# with a context user name, and shows what the plug-in published and logged.
#
#   scripts/demo-login.sh [user name] [outcome: allow|deny|user_canceled|error]
set -euo pipefail
cd "$(dirname "$0")/.."
USERNAME="${1:-alice}"
OUTCOME="${2:-allow}"

bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target tavrin-authhost TavrinMFA_test_bundle

ROOT="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-demo-XXXXXX")"
trap 'rm -rf "$ROOT"' EXIT
PLUGINS="$ROOT/Library/Security/SecurityAgentPlugins"
mkdir -p "$PLUGINS" "$ROOT/private/var/tmp"
cp -R build/dev/test-bundle/TavrinMFA.bundle "$PLUGINS/"
# The log writer appends only to a file that grants nothing to others; owner-readable so it can be shown.
install -m 0600 /dev/null "$ROOT/private/var/tmp/TavrinMFA.log"

echo "== system root: $ROOT"
echo "== tavrin-authhost --context-username $USERNAME (scripted outcome: $OUTCOME)"
status=0
TAVRIN_SYSTEM_ROOT="$ROOT" TAVRINMFA_LOG_LEVEL="${TAVRINMFA_LOG_LEVEL:-2}" \
  TAVRIN_TEST_SCRIPTED_OUTCOME="$OUTCOME" TAVRIN_TEST_SCRIPTED_REASON="demo" \
  build/dev/authhost/tavrin-authhost --context-username "$USERNAME" --timeout 30 || status=$?
echo "== host exit status: $status"
echo "== /private/var/tmp/TavrinMFA.log"
cat "$ROOT/private/var/tmp/TavrinMFA.log"
