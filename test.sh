#!/usr/bin/env bash
# Builds korvel and runs every test twice: optimised (with the benchmarks
# built too, so that they keep compiling), then under AddressSanitizer and
# UndefinedBehaviorSanitizer; ends with short runs of the fuzz targets.
# Warnings are errors. A failing suite does not stop the next one; the
# script ends with one line counting the tests of both suites (a skipped
# test counts as skipped, not as passed) and exits non-zero when anything
# failed.
set -uo pipefail
cd "$(dirname "$0")"

./deps.sh --test || exit 1
jobs=${JOBS:-$(nproc)}  # JOBS=3 ./test.sh shares the machine

passed=0
failed=0
skipped=0
broken=()
run_suite() {
  local name=$1 dir=$2; shift 2
  echo "== $name"
  if ! cmake -S . -B "$dir" -G Ninja -DKORVEL_WERROR=ON "$@" >/dev/null || ! ninja -C "$dir" -j "$jobs"; then
    echo "== $name: the build failed"
    broken+=("$name (build)")
    return
  fi
  local log status=0
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" | tee "$log" || status=$?
  # "N% tests passed, F tests failed out of T": T counts a skipped test
  # (its result line ends in "***Skipped") as not failed, and leaves out a
  # disabled one ("***Not Run (Disabled)"); a missing test program is a
  # plain "***Not Run" and among the F.
  local line skips disabled
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  skips=$(grep -cE '^ *[0-9]+/[0-9]+ +Test +#[0-9]+: .*\*\*\*Skipped' "$log" || true)
  disabled=$(grep -cE '^ *[0-9]+/[0-9]+ +Test +#[0-9]+: .*\*\*\*Not Run \(Disabled\)' "$log" || true)
  rm -f "$log"
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    local f=${BASH_REMATCH[1]} s=$((skips + disabled))
    local p=$((BASH_REMATCH[2] - f - skips))
    passed=$((passed + p))
    failed=$((failed + f))
    skipped=$((skipped + s))
    echo "== $name: $p passed, $f failed, $s skipped"
  fi
  ((status == 0)) || broken+=("$name")
}

run_suite "optimised build" build-test -DCMAKE_BUILD_TYPE=Release -DKORVEL_BENCH=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "AddressSanitizer and UndefinedBehaviorSanitizer build" build-asan \
  -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON

if [[ -f fuzz/CMakeLists.txt ]]; then
  echo "== fuzz smoke runs: the parser, everything that reads a document, edits and their undo," \
    "loading files and archives, page views, the render printer, rebuilt archives"
  targets=(parse_fuzz views_fuzz edit_fuzz load_fuzz session_fuzz render_fuzz rewrite_fuzz)
  if CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DKORVEL_FUZZ=ON -DKORVEL_TESTS=OFF >/dev/null &&
     ninja -C build-fuzz "${targets[@]}"; then
    for target in "${targets[@]}"; do
      seeds=(fuzz/corpus)
      dict=fuzz/xml.dict
      case $target in
        edit_fuzz) seeds=(fuzz/edit_corpus) ;;
        load_fuzz) seeds=(fuzz/archive_corpus fuzz/corpus) dict=fuzz/zip.dict ;;
        session_fuzz | render_fuzz) seeds=(fuzz/corpus fuzz/archive_corpus) ;;
        rewrite_fuzz) seeds=(fuzz/rewrite_corpus) dict=fuzz/zip.dict ;;
      esac
      mkdir -p "build-fuzz/corpus-$target"
      "build-fuzz/fuzz/$target" -max_total_time=30 -max_len=4096 -dict="$dict" \
        "build-fuzz/corpus-$target" "${seeds[@]}" || broken+=("fuzz $target")
    done
  else
    broken+=("fuzz (build)")
  fi
fi

if ((${#broken[@]})); then
  printf 'failed: %s\n' "${broken[@]}"
fi
echo "tests: $passed passed, $failed failed, $skipped skipped"
((${#broken[@]} == 0))
