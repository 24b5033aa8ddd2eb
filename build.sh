#!/usr/bin/env bash
# Installs what korvel needs, builds it optimised into build/, and runs it
# on the bundled sample document.
set -euo pipefail
cd "$(dirname "$0")"

./deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF >/dev/null
ninja -C build korvel
echo "+ build/korvel inspect samples/sample.dclg"
build/korvel inspect samples/sample.dclg
echo "+ build/korvel validate samples/sample.dclg"
build/korvel validate samples/sample.dclg
