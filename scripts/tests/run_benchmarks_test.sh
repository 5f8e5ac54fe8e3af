#!/usr/bin/env bash
# The benchmark runner runs only benchmark programs (not CMake's folders or other files beside
# them) and ends with each benchmark's ratio against its baseline.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/.." && pwd)
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/CMakeFiles"
printf '#!/bin/sh\nexit 3\n' > "$folder/helper" && chmod +x "$folder/helper"
printf 'not a program\n' > "$folder/notes_bench" 
# A stand-in for a Google Benchmark program: writes its results where --benchmark_out says.
cat > "$folder/remote_sample_bench" <<'PROGRAM'
#!/bin/sh
for argument in "$@"; do
  case "$argument" in --benchmark_out=*) out=${argument#--benchmark_out=} ;; esac
done
cat > "$out" <<'JSON'
{"benchmarks": [
  {"name": "Frame/2", "run_name": "Frame/2", "run_type": "iteration", "real_time": 2.5, "time_unit": "ms",
   "label": "baseline=Encode/2"},
  {"name": "Encode/2", "run_name": "Encode/2", "run_type": "iteration", "real_time": 2000, "time_unit": "us"},
  {"name": "Measured", "run_name": "Measured", "run_type": "iteration", "real_time": 1, "time_unit": "ns",
   "baseline_ratio": 1.25},
  {"name": "Orphan", "run_name": "Orphan", "run_type": "iteration", "real_time": 1, "time_unit": "ns",
   "label": "baseline=Gone"}
]}
JSON
echo "ran sample"
PROGRAM
chmod +x "$folder/remote_sample_bench"

set +e
output=$("$scripts/run-benchmarks" "$folder" 2>&1)
status=$?
set -e
echo "$output"
expected="== remote_sample_bench
ran sample
== ratios against baselines
remote_sample_bench Frame/2: 0.80x Encode/2
remote_sample_bench Encode/2: no baseline
remote_sample_bench Measured: 1.25x its baseline (measured in the benchmark)
remote_sample_bench Orphan: baseline Gone missing"
if [ "$output" != "$expected" ]; then
  echo "unexpected output; expected:" >&2
  echo "$expected" >&2
  exit 1
fi
# A baseline that names no benchmark is a fault of the benchmark file, so the run says so.
[ "$status" -eq 1 ] || { echo "exit status $status, expected 1" >&2; exit 1; }
