#!/usr/bin/env bash
# Installs the Debian packages korvel builds with, only those missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkgconf
  libcli11-dev libzip-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
