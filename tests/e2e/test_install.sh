#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# make install's script into a temporary prefix: exactly what the build put in
# bin/ (program, VERSION.txt, assets, extension folder), the program's own
# state kept over a second install, and a valid desktop entry that can become
# the default application for ZIP files. Usage: test_install.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
for tool in desktop-file-validate xdg-mime; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing (scripts/install-deps.sh)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"

lib="$prefix/lib/claude-ludra"

# The installed folder and bin/ as two listings: every path with its kind and
# permissions, and every file's content; the program's run-time state (logs,
# a portable data folder and marker, a test marker) is not part of either.
tree() {
  local skip=(! -path './info_log*' ! -path './user_data*' ! -path './.portable' ! -path './.test')
  (cd "$1" && find . -mindepth 1 "${skip[@]}" -printf '%y %m %p\n' | LC_ALL=C sort)
  (cd "$1" && find . -type f "${skip[@]}" -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
}
same_as_bin() {
  if ! diff <(tree "$1/bin") <(tree "$lib") >"$tmp/diff"; then
    echo "installed folder differs from $1/bin:" >&2
    cat "$tmp/diff" >&2
    exit 1
  fi
}

bash "$src/scripts/install-user.sh" "$build" "$prefix" >/dev/null
same_as_bin "$build"
# What the update check and the renderers read beside the program.
test -s "$lib/VERSION.txt"
test -f "$lib/assets/claude-spark.svg"
test -f "$lib/claude_extension/conversation_parse.js"
entry="$prefix/share/applications/claude-ludra-import.desktop"
desktop-file-validate "$entry"
grep -qxF "Exec=\"$lib/claude-ludra\" --import %f" "$entry"
grep -qx 'MimeType=application/zip;application/x-zip-compressed;' "$entry"
test -x "$prefix/bin/claude-ludra"
test "$(readlink -f "$prefix/bin/claude-ludra")" = "$lib/claude-ludra"

# The desktop's "Open with" for ZIP files.
export XDG_DATA_HOME="$prefix/share" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_DIRS=/usr/share
mkdir -p "$XDG_CONFIG_HOME"
xdg-mime default claude-ludra-import.desktop application/zip
got=$(xdg-mime query default application/zip)
if [ "$got" != claude-ludra-import.desktop ]; then
  echo "xdg-mime names '$got'" >&2
  exit 1
fi

# Installing again from a changed build: a file bin/ no longer holds goes, a
# new one comes, the program's logs and a user's portable marker stay, and
# the logs a run left in bin/ are not installed.
mkdir -p "$lib/info_log" "$tmp/build"
echo kept >"$lib/info_log/run_latest.log"
touch "$lib/.portable" "$lib/old_file_of_an_earlier_version"
cp -R "$build/bin" "$tmp/build/bin"
echo 1.2.3 >"$tmp/build/bin/VERSION.txt"
mkdir -p "$tmp/build/bin/info_log" "$tmp/build/bin/assets/new"
echo not-installed >"$tmp/build/bin/info_log/run_latest.log"
echo new >"$tmp/build/bin/assets/new/file.txt"
bash "$src/scripts/install-user.sh" "$tmp/build" "$prefix" >/dev/null
test "$(cat "$lib/info_log/run_latest.log")" = kept
test -e "$lib/.portable"
rm "$lib/.portable"
same_as_bin "$tmp/build"
test "$(cat "$lib/VERSION.txt")" = 1.2.3
echo "install ok"
