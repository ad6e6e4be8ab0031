#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Node packages of the extension's browser test: playwright-core
# only, pinned by claude_extension/package-lock.json. No browser is
# downloaded; the test drives Debian's chromium. Does nothing when the pinned
# version is already installed.
set -euo pipefail
cd "$(dirname "$0")/../claude_extension"

wanted=$(node -p 'require("./package.json").devDependencies["playwright-core"]')
have=$(node -p 'try { require("./node_modules/playwright-core/package.json").version } catch (e) { "" }')
if [ "$have" = "$wanted" ]; then
  exit 0
fi

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
else
  npm install --no-audit --no-fund --loglevel=error
fi
