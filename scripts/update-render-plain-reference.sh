#!/usr/bin/env bash
# Rewrites the golden references of the text and Markdown renderers
# (tests/data/render_plain/*/reference.{txt,md}) from the current code.
# Run it only after reviewing a deliberate change, then review the diff.
# Usage: scripts/update-render-plain-reference.sh [build-dir]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build}"
cmake --build "$BUILD_DIR" --target tests_render -j2
LUDRA_SOURCE_DIR="$ROOT" LUDRA_TEST_MODE=1 LUDRA_UPDATE_REFERENCE=1 \
  "$BUILD_DIR/tests/render/tests_render" --gtest_filter="RenderPlainGolden.*"
git -C "$ROOT" status --short -- tests/data/render_plain
