#!/usr/bin/env bash
# Installs the Debian packages korvel needs, only those missing.
#
#   ./deps.sh          what building and running korvel need
#   ./deps.sh --test   that, and what the tests, the benchmarks and the
#                      fuzz targets need
#   ./deps.sh --bench  that, and the yardsticks bench/run.sh compares with
set -euo pipefail

packages=(
  cmake ninja-build g++ pkgconf
  libcli11-dev libzip-dev nlohmann-json3-dev libicu-dev
)
test_packages=(libgtest-dev libbenchmark-dev zlib1g-dev clang-19 libclang-rt-19-dev acl)
case ${1:-} in
  "") ;;
  --test) packages+=("${test_packages[@]}") ;;
  --bench) packages+=("${test_packages[@]}" libxml2-utils time libpugixml-dev) ;;
  *) echo "usage: deps.sh [--test | --bench]" >&2; exit 2 ;;
esac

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
