#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# make install PREFIX=...: installs what the build put in BUILD_DIR/bin (the
# program, VERSION.txt, assets/, the extension folder) as it is into
# PREFIX/lib/claude-ludra, a link PREFIX/bin/claude-ludra, and a desktop entry
# that opens the import page (also for ZIP files, "Open with"). The program
# finds all of them beside itself, so the installed folder is bin/ itself.
# Default PREFIX: ~/.local (no root needed). Usage: install-user.sh BUILD_DIR PREFIX
set -euo pipefail

build=${1:?build folder}
prefix=${2:-$HOME/.local}
prefix=$(mkdir -p "$prefix" && cd "$prefix" && pwd)  # the desktop entry needs absolute paths
src=$(cd "$(dirname "$0")/.." && pwd)

lib="$prefix/lib/claude-ludra"
apps="$prefix/share/applications"
mkdir -p "$lib" "$prefix/bin" "$apps"

test -x "$build/bin/claude-ludra" || { echo "no program in $build/bin: build first" >&2; exit 1; }
test -f "$build/bin/VERSION.txt" || { echo "no VERSION.txt in $build/bin: build first" >&2; exit 1; }
# What the program itself keeps beside it once it runs (its logs, a portable
# data folder) and the markers a user puts there (portable, test
# installation): never copied from bin/, never removed from an install.
state='^(info_log|user_data|\.portable|\.test)$'
# Everything else of an earlier install goes, so the folder holds what bin/
# holds and nothing more.
shopt -s dotglob nullglob
for old in "$lib"/*; do
  [[ ${old##*/} =~ $state ]] || rm -rf "$old"
done
for item in "$build/bin"/*; do
  [[ ${item##*/} =~ $state ]] || cp -R "$item" "$lib/"
done
shopt -u dotglob nullglob
ln -sfn "$lib/claude-ludra" "$prefix/bin/claude-ludra"

entry="$apps/claude-ludra-import.desktop"
sed -e "s|@PROGRAM@|$lib/claude-ludra|g" \
    -e "s|@ICON@|$lib/claude_extension/icons/icon128.png|g" \
    "$src/packaging/claude-ludra-import.desktop.in" > "$entry"
chmod 0644 "$entry"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$entry"
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
echo "Installed claude-ludra into $lib"
echo "Desktop entry: $entry (make it the default for ZIP files: xdg-mime default claude-ludra-import.desktop application/zip)"
