#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building, testing and running Ludra need.
# Only missing packages are installed; `apt-get update` runs once, and only
# when something is missing. This is the project's only install step.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache lld
  qtbase5-dev qt5-image-formats-plugins libqt5svg5-dev libx11-dev
  libkf5syntaxhighlighting-dev
  libcairo2-dev libpango1.0-dev fonts-noto-core fonts-noto-mono fonts-noto-cjk fonts-noto-color-emoji
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  qtdeclarative5-dev librsvg2-dev
  nlohmann-json3-dev libcpp-httplib-dev
  libzip-dev zipcmp zipmerge ziptool zlib1g-dev
  libssl-dev libcurl4-openssl-dev libicu-dev libfmt-dev libsimdjson-dev
  libgtest-dev libgmock-dev
  xvfb xauth poppler-utils chromium openssl pandoc
  desktop-file-utils xdg-utils xdg-user-dirs
  libsqlite3-dev sqlite3 libzstd-dev ripgrep
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi

echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
