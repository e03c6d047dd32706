#!/usr/bin/env bash
# Fuzzing by hand: runs every fuzz target of a fuzz build for a bounded time, splitting the given
# seconds among them. Exits non-zero when any target finds a crash, a leak or a sanitizer report.
# With MERGE=1, the inputs that reach code the corpus did not reach are added to fuzz/corpus
# (minimised by libFuzzer's merge), so the test command's replay covers them from then on.
# Usage: [MERGE=1] fuzz/run.sh <build-dir> <seconds>
set -euo pipefail
build=${1:?usage: fuzz/run.sh <build-dir> <seconds>}
seconds=${2:?usage: fuzz/run.sh <build-dir> <seconds>}
here=$(cd "$(dirname "$0")" && pwd)

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/fuzz" >&2
  exit 1
fi
per=$(( seconds / ${#targets[@]} ))
[ "$per" -ge 1 ] || per=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  # New inputs go to a scratch folder; the seed corpus in the repository is only read.
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  echo "==> fuzz $name for ${per}s"
  if ! "$target" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
      "$work/$name/corpus" "$here/corpus" >"$work/$name/log" 2>&1; then
    tail -n 60 "$work/$name/log" >&2
    for artifact in "$work/$name/artifacts"/*; do
      [ -e "$artifact" ] || continue
      mkdir -p "$build/fuzz-artifacts"
      cp "$artifact" "$build/fuzz-artifacts/$name-$(basename "$artifact")"
      echo "fuzz: $name: input kept as $build/fuzz-artifacts/$name-$(basename "$artifact")" >&2
    done
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$name/log" || true
    if [ "${MERGE:-0}" = 1 ]; then
      "$target" -merge=1 -timeout=10 -rss_limit_mb=2048 -max_len=8192 "$here/corpus" "$work/$name/corpus" \
        >"$work/$name/merge.log" 2>&1 || { tail -n 20 "$work/$name/merge.log" >&2; status=1; }
    fi
  fi
done
exit $status
