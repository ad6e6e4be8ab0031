#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Regenerates the golden HTML pages after a reviewed renderer change.
# Usage: tests/data/render_html/update-references.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target test_html_golden
LUDRA_UPDATE_REFERENCES=1 ctest --test-dir "$build" -R '^test_html_golden$' --output-on-failure
git -C "$root" diff --stat -- tests/data/render_html/reference
