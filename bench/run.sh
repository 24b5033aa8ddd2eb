#!/usr/bin/env bash
# Builds the benchmarks optimised into build-bench/, generates the DocLang
# benchmark document (50 MB, or the megabytes given as the first argument),
# runs the parse and write benchmarks, and compares a whole parse and write
# of the file with `xmllint --noout --stream` on it: wall time and peak
# memory (the maximum resident set size /usr/bin/time reports), times
# `korvel validate` and `korvel corpus` on it, and runs the corpus
# self-test over 2,000 generated small documents.
#
#   bench/run.sh [MEGABYTES] [BENCHMARK FLAGS...]
set -euo pipefail
cd "$(dirname "$0")/.."

megabytes=${1:-50}
shift || true
build=build-bench
doc=$build/bench-doc.dclg

need=()
command -v xmllint >/dev/null || need+=(libxml2-utils)
[[ -x /usr/bin/time ]] || need+=(time)
dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed" || need+=(libbenchmark-dev)
if ((${#need[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_BENCH=ON -DKORVEL_TESTS=OFF >/dev/null
ninja -C "$build" gen_doc parse_bench roundtrip rules_bench corpus_bench korvel

"$build/bench/gen_doc" "$doc" "$megabytes"
size=$(stat -c %s "$doc")
xmllint --noout "$doc"  # the generated document is well-formed

echo
echo "== Google Benchmark: parse, write, parse then write"
"$build/bench/parse_bench" "$doc" "$@"

# Runs a command under /usr/bin/time -v three times and prints the best
# wall time and the largest peak memory.
measure() {
  local label=$1; shift
  local best="" peak=0 log
  log=$(mktemp)
  for _ in 1 2 3; do
    # A failed check (corpus with problems) is still a run to time.
    /usr/bin/time -v "$@" >/dev/null 2>"$log" || true
    local wall rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$log")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
    if [[ -z $best ]] || awk -v a="$wall" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$wall; fi
    ((rss > peak)) && peak=$rss
  done
  rm -f "$log"
  awk -v l="$label" -v w="$best" -v r="$peak" -v s="$size" \
    'BEGIN {printf "%-34s %8.3f s %10.1f MB %7.2fx file\n", l, w, r / 1024, r * 1024 / s}'
}

echo
echo "== Whole runs on $doc ($size bytes); best wall time of 3, peak resident memory"
measure "xmllint --noout --stream" xmllint --noout --stream "$doc"
measure "roundtrip (read, parse, write)" "$build/bench/roundtrip" "$doc"
archive=$build/bench-doc.dclx
python3 - "$doc" "$archive" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    z.write(sys.argv[1], "document.xml")
PY
measure "korvel validate (markup)" "$build/korvel" validate "$doc"
measure "korvel validate (.dclx)" "$build/korvel" validate "$archive"
one=$build/bench-corpus
rm -rf "$one" && mkdir "$one" && ln -f "$doc" "$one/bench-doc.dclg"
measure "korvel corpus (the one document)" "$build/korvel" corpus "$one"
"$build/korvel" corpus "$one" | tail -n 1
echo
echo "== Phases of one roundtrip run (parse and write timed inside the process)"
"$build/bench/roundtrip" "$doc" "$build/bench-doc.out"
cmp "$doc" "$build/bench-doc.out" && echo "written markup is byte-identical to the file"
rm -f "$build/bench-doc.out"

echo
echo "== Corpus self-test over 2,000 generated documents of about 25 KB (items/s = files per second)"
"$build/bench/corpus_bench" "$@"

echo
echo "== Rules layer on adversarial inputs (time should grow linearly with N)"
"$build/bench/rules_bench" "$@"
