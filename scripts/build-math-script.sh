#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the math typesetting script: installs the pinned MathJax and esbuild
# (core/render/math/js/package-lock.json) into the build folder and bundles
# the entry into one script for the program's JavaScript engine, which has
# no module loader and no `globalThis`.
# Usage: build-math-script.sh <source js dir> <work dir> <output file>
set -euo pipefail
src=$1
work=$2
out=$3

mkdir -p "$work" "$(dirname "$out")"
cp "$src/package.json" "$src/package-lock.json" "$src/tex2svg_entry.js" "$work/"
# npm ci only when the installed versions differ from the pinned ones.
if ! cmp -s "$work/package-lock.json" "$work/node_modules/.ludra-installed-lock" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$work/package-lock.json" "$work/node_modules/.ludra-installed-lock"
fi
"$work/node_modules/.bin/esbuild" "$work/tex2svg_entry.js" \
  --bundle --format=iife --target=es2016 --minify --legal-comments=eof \
  --banner:js='/* MathJax 3 (Apache-2.0, The MathJax Consortium), bundled for Ludra */ var globalThis=this;' \
  --log-level=warning \
  --outfile="$out.tmp"
mv "$out.tmp" "$out"
