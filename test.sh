#!/usr/bin/env bash
# Builds korvel and runs every test twice: optimised, then under
# AddressSanitizer and UndefinedBehaviorSanitizer; ends with a short run of
# the parser fuzz target.
set -euo pipefail
cd "$(dirname "$0")"

./deps.sh
jobs=$(nproc)

passed=0
failed=0
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  local log status=0
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" | tee "$log" || status=$?
  # "N% tests passed, F tests failed out of T"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  rm -f "$log"
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  return "$status"
}

echo "== optimised build"
run_suite build-test -DCMAKE_BUILD_TYPE=Release
echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON

if [[ -f fuzz/CMakeLists.txt ]]; then
  echo "== fuzz smoke runs: the parser, then everything that reads a document"
  CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVEL_FUZZ=ON -DKORVEL_TESTS=OFF >/dev/null
  ninja -C build-fuzz parse_fuzz views_fuzz
  for target in parse_fuzz views_fuzz; do
    mkdir -p "build-fuzz/corpus-$target"
    "build-fuzz/fuzz/$target" -max_total_time=30 -max_len=4096 -dict=fuzz/xml.dict \
      "build-fuzz/corpus-$target" fuzz/corpus
  done
fi

echo "tests: $passed passed, $failed failed"
