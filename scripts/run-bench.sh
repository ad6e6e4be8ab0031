#!/usr/bin/env bash
# Runs every benchmark program and prints its figures.
set -euo pipefail
BUILD_DIR="${1:-build}"
for b in "$BUILD_DIR"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
for b in bench/bench_*.mjs; do
  [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  node "$b"
done
