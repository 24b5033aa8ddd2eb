#!/usr/bin/env bash
# Builds the benchmarks optimised into build-bench/, generates the two
# DocLang benchmark documents (50 MB, or the megabytes given as the first
# argument; the dense one has only short paragraphs), and prints:
#   - a table of whole runs of `korvel validate` and `korvel inspect` next
#     to `xmllint --noout --stream` and a pugixml DOM parse of the same
#     file: best wall time of 3 and peak resident memory (/usr/bin/time -v),
#     also as a multiple of the file's size;
#   - how korvel ends on the hostile inputs of bench/hostile_gen;
#   - `korvel corpus` on a directory holding just the normal document, and
#     its time over that of `korvel validate`; likewise `korvel page`,
#     `korvel render` and `korvel edit` with one edit saved to a file;
#   - the parse and write benchmarks (Google Benchmark), a round trip, the
#     corpus self-test over 2,000 generated documents of about 25 KB, and
#     the rules layer on adversarial inputs.
#
#   bench/run.sh [MEGABYTES] [BENCHMARK FLAGS...]
set -euo pipefail
cd "$(dirname "$0")/.."

megabytes=${1:-50}
shift || true
build=build-bench

./deps.sh --bench

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_BENCH=ON -DKORVEL_TESTS=OFF >/dev/null
ninja -C "$build" -j "${JOBS:-$(nproc)}" gen_doc hostile_gen pugixml_parse parse_bench roundtrip rules_bench page_bench corpus_bench korvel >/dev/null

normal=$build/bench-doc.dclg
dense=$build/bench-dense.dclg
archive=$build/bench-doc.dclx
"$build/bench/gen_doc" "$normal" "$megabytes"
"$build/bench/gen_doc" --dense "$dense" "$megabytes"
xmllint --noout "$normal" "$dense"  # both are well-formed
python3 - "$normal" "$archive" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    z.write(sys.argv[1], "document.xml")
PY

# measure FILE-SIZE COMMAND...: runs the command under /usr/bin/time -v
# three times (output discarded) and prints "seconds megabytes multiple":
# the best wall time, the largest peak memory, and that peak over the size.
measure() {
  local size=$1; shift
  local best="" peak=0 log
  log=$(mktemp)
  for _ in 1 2 3; do
    /usr/bin/time -v "$@" >/dev/null 2>"$log" || true
    local wall rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$log")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
    if [[ -z $best ]] || awk -v a="$wall" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$wall; fi
    ((rss > peak)) && peak=$rss
  done
  rm -f "$log"
  awk -v w="$best" -v r="$peak" -v s="$size" 'BEGIN {printf "%.3f %.1f %.2f", w, r / 1024, r * 1024 / s}'
}

normal_size=$(stat -c %s "$normal")
dense_size=$(stat -c %s "$dense")
declare -A result
rows=("xmllint --noout --stream" "pugixml DOM parse" "korvel validate" "korvel inspect")
commands=("xmllint --noout --stream" "$build/bench/pugixml_parse" "$build/korvel validate" "$build/korvel inspect")
for i in "${!rows[@]}"; do
  # shellcheck disable=SC2086  # the command is words on purpose
  result["${rows[$i]},normal"]=$(measure "$normal_size" ${commands[$i]} "$normal")
  # shellcheck disable=SC2086
  result["${rows[$i]},dense"]=$(measure "$dense_size" ${commands[$i]} "$dense")
done
archive_result=$(measure "$normal_size" "$build/korvel" validate "$archive")
one=$build/bench-corpus
rm -rf "$one" && mkdir "$one" && ln -f "$normal" "$one/bench-doc.dclg"
corpus_result=$(measure "$normal_size" "$build/korvel" corpus "$one")

echo
echo "== Whole runs: best wall time of 3, peak resident memory, peak over the file's size"
printf '%-26s | %-30s | %-30s\n' "" "normal ($normal_size bytes)" "dense ($dense_size bytes)"
for row in "${rows[@]}"; do
  read -r nt nm nx <<<"${result[$row,normal]}"
  read -r dt dm dx <<<"${result[$row,dense]}"
  printf '%-26s | %7.3f s %9.1f MB %6.2fx | %7.3f s %9.1f MB %6.2fx\n' "$row" "$nt" "$nm" "$nx" "$dt" "$dm" "$dx"
done
read -r at am ax <<<"$archive_result"
printf '%-26s | %7.3f s %9.1f MB %6.2fx |\n' "korvel validate (.dclx)" "$at" "$am" "$ax"
read -r ct cm cx <<<"$corpus_result"
printf '%-26s | %7.3f s %9.1f MB %6.2fx |\n' "korvel corpus" "$ct" "$cm" "$cx"
ratio() { # ratio ROW BASE DOC: time of ROW over time of BASE
  local a b
  read -r a _ _ <<<"${result[$1,$3]}"
  read -r b _ _ <<<"${result[$2,$3]}"
  awk -v a="$a" -v b="$b" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else printf "-"}'
}
read -r vt _ _ <<<"${result[korvel validate,normal]}"
echo "corpus time, normal: $(awk -v a="$ct" -v b="$vt" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else printf "-"}') of korvel validate;" \
  "its summary: $("$build/korvel" corpus "$one" | tail -n 1)"
# A page in the middle: opening the document is nearly the whole cost, so
# both stay close to validate, which must open it as well.
middle=$(( $("$build/korvel" page "$normal" 1 | sed -n '1s/.* of //p') / 2 + 1 ))
for command in page render; do
  read -r pt pm px <<<"$(measure "$normal_size" "$build/korvel" "$command" "$normal" "$middle")"
  read -r vt _ _ <<<"${result[korvel validate,normal]}"
  printf '%-26s | %7.3f s %9.1f MB %6.2fx | %s of validate\n' "korvel $command (page $middle)" "$pt" "$pm" "$px" \
    "$(awk -v a="$pt" -v b="$vt" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else printf "-"}')"
done
# One edit saved to a file: opening, writing and the findings of the
# report line, so about twice what validate takes.
edited=$build/bench-edited.dclg
read -r et em ex <<<"$(measure "$normal_size" "$build/korvel" edit "$normal" --edit "text /doclang/text[1] edited" -o "$edited")"
rm -f "$edited"
read -r vt _ _ <<<"${result[korvel validate,normal]}"
printf '%-26s | %7.3f s %9.1f MB %6.2fx | %s of validate\n' "korvel edit (one, -o)" "$et" "$em" "$ex" \
  "$(awk -v a="$et" -v b="$vt" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else printf "-"}')"
for doc in normal dense; do
  echo "validate time, $doc: $(ratio "korvel validate" "xmllint --noout --stream" $doc) of xmllint --stream," \
    "$(ratio "korvel validate" "pugixml DOM parse" $doc) of the pugixml parse"
done

echo
# Run as on a machine with 4 GiB to spare, whatever this one has: the
# inflating archive would otherwise take most of a large machine's memory
# before it ran out.
hostile_memory=$((4 << 30))
echo "== Hostile inputs, in $((hostile_memory >> 30)) GiB of address space: how korvel validate ends"
echo "   (status, wall time, peak memory, first line of stderr; reports go to /dev/null)"
hostile=$build/hostile
mkdir -p "$hostile"
"$build/bench/hostile_gen" "$hostile" >/dev/null
# mixed-threads.dclg repeats a 100 KB message at each of its 20,000 roots:
# its peak stays under 100 MB only while the findings share that text.
for input in bomb.dclx lying.dclx unknown-attributes.dclg threads.dclg mixed-threads.dclg sparse.dclg; do
  log=$(mktemp)
  status=0
  /usr/bin/time -v -o "$log.time" prlimit --as=$hostile_memory -- "$build/korvel" validate "$hostile/$input" \
    >/dev/null 2>"$log" || status=$?
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$log.time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log.time")
  printf '%-24s status %3d %8.2f s %9.1f MB  %s\n' "$input" "$status" "$wall" "$(awk -v r="$rss" 'BEGIN {print r / 1024}')" \
    "$(head -c 120 "$log" | head -1)"
  rm -f "$log" "$log.time"
done
rm -f "$hostile/sparse.dclg"

echo
echo "== Google Benchmark: parse, write, parse then write"
"$build/bench/parse_bench" "$normal" "$@"

echo
echo "== Phases of one roundtrip run (parse and write timed inside the process)"
"$build/bench/roundtrip" "$normal" "$build/bench-doc.out"
cmp "$normal" "$build/bench-doc.out" && echo "written markup is byte-identical to the file"
rm -f "$build/bench-doc.out"

echo
echo "== Corpus self-test over 2,000 generated documents of about 25 KB (items/s = files per second)"
"$build/bench/corpus_bench" "$@"

echo
echo "== Rules layer on adversarial inputs (time should grow linearly with N)"
"$build/bench/rules_bench" "$@"

echo
echo "== One page of an open session at 5 and 50 MB (beyond the scan of the root's children, flat)"
"$build/bench/page_bench" "$@"
