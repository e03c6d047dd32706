#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build over the corpus kept in the repository, each input once:
# the quick check of the test command. Exits non-zero when any input crashes, leaks or draws a
# sanitizer report. Longer fuzzing, which also finds new inputs, is fuzz/run.sh.
# Usage: fuzz/replay.sh <build-dir>
set -euo pipefail
build=${1:?usage: fuzz/replay.sh <build-dir>}
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in $build/fuzz" >&2; exit 1; }
status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  log=$(mktemp)
  if "$target" -runs=0 -timeout=10 -rss_limit_mb=2048 "$here/corpus" >"$log" 2>&1; then
    echo "==> fuzz $name: $(ls "$here/corpus" | wc -l) inputs, no failure"
  else
    tail -n 60 "$log" >&2
    status=1
  fi
  rm -f "$log"
done
exit $status
