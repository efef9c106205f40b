#!/usr/bin/env bash
# Installs the production plug-in bundle from a build directory into a system root:
#   scripts/install-bundle.sh ROOT BUILD_DIR
# gives ROOT/Library/Security/SecurityAgentPlugins/TavrinMFA.bundle. ROOT "/" installs into the real system
# (needs root). The bundle is copied beside its final place first and then moved in, so a login never loads
# a half-copied bundle.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 ROOT BUILD_DIR" >&2
  exit 64
fi
root=${1%/}
build=$2
src="$build/TavrinMFA.bundle"
if [[ ! -f "$src/Contents/Info.plist" || ! -f "$src/Contents/MacOS/TavrinMFA" ]]; then
  echo "$0: no built bundle at $src (build the TavrinMFA_bundle target first)" >&2
  exit 66
fi

dest_dir="$root/Library/Security/SecurityAgentPlugins"
dest="$dest_dir/TavrinMFA.bundle"
mkdir -p "$dest_dir"
staging=$(mktemp -d "$dest_dir/.TavrinMFA.bundle.XXXXXX")
trap 'rm -rf "$staging"' EXIT
cp -R "$src/Contents" "$staging/Contents"
chmod -R u=rwX,go=rX "$staging"
chmod 0755 "$staging"
if [[ $(id -u) -eq 0 ]]; then chown -R 0:0 "$staging"; fi

# Swap the old bundle out only once the new one is complete.
if [[ -e "$dest" ]]; then
  old="$staging.old"
  mv "$dest" "$old"
  mv "$staging" "$dest"
  rm -rf "$old"
else
  mv "$staging" "$dest"
fi
echo "installed $dest"
