#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# make install's script into a temporary prefix: the program with its
# extension folder, and a valid desktop entry that can become the default
# application for ZIP files. Usage: test_install.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
for tool in desktop-file-validate xdg-mime; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing (scripts/install-deps.sh)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"

bash "$src/scripts/install-user.sh" "$build" "$prefix" >/dev/null
entry="$prefix/share/applications/claude-ludra-import.desktop"
desktop-file-validate "$entry"
grep -qxF "Exec=\"$prefix/lib/claude-ludra/claude-ludra\" --import %f" "$entry"
grep -qx 'MimeType=application/zip;application/x-zip-compressed;' "$entry"
test -x "$prefix/bin/claude-ludra"
test "$(readlink -f "$prefix/bin/claude-ludra")" = "$prefix/lib/claude-ludra/claude-ludra"
test -f "$prefix/lib/claude-ludra/claude_extension/conversation_parse.js"
test -f "$prefix/lib/claude-ludra/claude_extension/manifest.json"

# The desktop's "Open with" for ZIP files.
export XDG_DATA_HOME="$prefix/share" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_DIRS=/usr/share
mkdir -p "$XDG_CONFIG_HOME"
xdg-mime default claude-ludra-import.desktop application/zip
got=$(xdg-mime query default application/zip)
if [ "$got" != claude-ludra-import.desktop ]; then
  echo "xdg-mime names '$got'" >&2
  exit 1
fi

# Installing again over the first install works.
bash "$src/scripts/install-user.sh" "$build" "$prefix" >/dev/null
echo "install ok"
