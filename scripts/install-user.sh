#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# make install PREFIX=...: installs the built program with its extension
# folder into PREFIX/lib/claude-ludra, a link PREFIX/bin/claude-ludra, and a
# desktop entry that opens the import page (also for ZIP files, "Open with").
# Default PREFIX: ~/.local (no root needed). Usage: install-user.sh BUILD_DIR PREFIX
set -euo pipefail

build=${1:?build folder}
prefix=${2:-$HOME/.local}
prefix=$(mkdir -p "$prefix" && cd "$prefix" && pwd)  # the desktop entry needs absolute paths
src=$(cd "$(dirname "$0")/.." && pwd)

lib="$prefix/lib/claude-ludra"
apps="$prefix/share/applications"
mkdir -p "$lib" "$prefix/bin" "$apps"

install -m 0755 "$build/bin/claude-ludra" "$lib/claude-ludra"
# The program finds the extension (and the import page its conversion
# script) beside itself.
rm -rf "$lib/claude_extension"
cp -R "$build/bin/claude_extension" "$lib/claude_extension"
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
