#!/usr/bin/env bash
# Renders every setup screen in English and German, light and dark, into a folder (default
# build/setup-screens), and a contact sheet of them (contact-sheet.png there; docs/setup-screens.png is a
# copy). Builds the renderer in build/ci when needed; runs it under Xvfb when there is no display.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/setup-screens}"
bash scripts/install-deps.sh
[ -f build/ci/build.ninja ] || cmake --preset ci >/dev/null
cmake --build build/ci --target setup-screenshot >/dev/null
mkdir -p "$out"
run() { if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1440x900x24" "$@"; fi; }
tiles=()
for lang in en de; do
  for look in light dark; do
    dir="$out/$lang-$look"
    mkdir -p "$dir"
    theme=Adwaita; [ "$look" = dark ] && theme=Adwaita:dark
    TAVRINMFASETUP_UI_LANGUAGE=$lang GTK_THEME=$theme run build/ci/tests/setup-screenshot "$dir" >/dev/null
  done
done
# One row per screen: English light and dark, then German light and dark.
for png in "$out"/en-light/*.png; do
  name=$(basename "$png")
  for set in en-light en-dark de-light de-dark; do tiles+=("$out/$set/$name"); done
done
montage "${tiles[@]}" -tile 4x -geometry 304x224+4+4 -background '#888888' -depth 8 -colors 256 "PNG8:$out/contact-sheet.png"
echo "$out (contact sheet: $out/contact-sheet.png)"
