#!/usr/bin/env bash
# A long fuzz campaign: every target (or the ones named) runs a number of inputs, 10 million by
# default, all at once, each from its seeds, kept findings and the corpus of earlier
# campaigns in build/fuzz/campaign/. The host's readers, slower, stop after an hour if they
# have not run that many. Each target's log ends with its figures; a finding stops its target
# and lands in build/fuzz/fuzz/findings/, as does an input that makes it allocate 2 GB.
#   fuzz/campaign.sh [inputs] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10000000}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fourstage gatespan bivox hushgate tallystep factory
    patch patch_bytes description library_image wav_source)

# Per target: the longest input, the folder of its seeds, and the seconds it may take at most
# (0: no limit).
settings() {
    case $1 in
    patch | description | wav_source) echo "16384 $1 3600" ;;
    patch_bytes) echo "16384 patch 3600" ;;
    library_image) echo "65536 $1 3600" ;;
    *) echo "1024 $1 0" ;;
    esac
}

scripts/setup.sh >/dev/null
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
out=build/fuzz/campaign
mkdir -p "$out" build/fuzz/fuzz/findings
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$out/$t"
    read -r length seeds seconds < <(settings "$t")
    build/fuzz/fuzz/fuzz_"$t" -runs="$runs" -max_total_time="$seconds" -max_len="$length" \
        -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix=build/fuzz/fuzz/findings/"$t"- \
        "$out/$t" fuzz/corpus/"$seeds" fuzz/regressions/"$t" >"$out/$t.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then result=passed; else result=FAILED; status=1; fi
    echo "${targets[$i]}: $result; $(grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)' "$out/${targets[$i]}.log" | tr '\n' ' ')"
done
exit $status
