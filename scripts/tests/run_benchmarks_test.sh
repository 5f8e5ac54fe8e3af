#!/usr/bin/env bash
# The benchmark runner runs only benchmark programs (not CMake's folders or other files beside
# them) and ends with each benchmark's ratio against its baseline, and a benchmark run at several sizes
# with how its time grew against its work.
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
   "label": "baseline=Gone"},
  {"name": "Deframe/2", "run_name": "Deframe/2", "run_type": "iteration", "real_time": 9, "cpu_time": 1,
   "time_unit": "ms", "bytes_per_second": 2e9},
  {"name": "Deframe/8", "run_name": "Deframe/8", "run_type": "iteration", "real_time": 900, "cpu_time": 190,
   "time_unit": "ms", "bytes_per_second": 4.2105263e7},
  {"name": "Inflate/1/real_time", "run_name": "Inflate/1/real_time", "run_type": "iteration", "real_time": 1,
   "cpu_time": 3, "time_unit": "ms", "items_per_second": 1e6},
  {"name": "Inflate/4/real_time", "run_name": "Inflate/4/real_time", "run_type": "iteration", "real_time": 4.4,
   "cpu_time": 3, "time_unit": "ms", "items_per_second": 909090.9}
]}
JSON
echo "ran sample"
PROGRAM
chmod +x "$folder/remote_sample_bench"
# One that says its baselines in the other ways the summary reads, all to come out as the
# baseline's time over ours: a rate where the runs do different work per iteration, a pair known
# to the summary, times in counters, a time ratio the other way round, two baselines measured in
# one benchmark (both printed, whichever way each quotient is carried), and memory growth against
# a baseline's growth (no quotient when the baseline did not grow, or shrank).
cat > "$folder/punch_path_bench" <<'PROGRAM'
#!/bin/sh
for argument in "$@"; do
  case "$argument" in --benchmark_out=*) out=${argument#--benchmark_out=} ;; esac
done
cat > "$out" <<'JSON'
{"benchmarks": [
  {"name": "Plain/real_time", "run_name": "Plain/real_time", "run_type": "iteration", "real_time": 1,
   "time_unit": "ms", "items_per_second": 1000},
  {"name": "Store/real_time", "run_name": "Store/real_time", "run_type": "iteration", "real_time": 2,
   "time_unit": "ms", "items_per_second": 900, "label": "baseline=Plain"},
  {"name": "BM_LoopbackTcp/iterations:3/real_time", "run_name": "BM_LoopbackTcp/iterations:3/real_time",
   "run_type": "iteration", "real_time": 400, "time_unit": "ms", "bytes_per_second": 600},
  {"name": "BM_PunchedQuicMux/iterations:3/real_time", "run_name": "BM_PunchedQuicMux/iterations:3/real_time",
   "run_type": "iteration", "real_time": 500, "time_unit": "ms", "bytes_per_second": 480},
  {"name": "Encode", "run_name": "Encode", "run_type": "iteration", "real_time": 1, "time_unit": "ms",
   "ours_ms": 8, "x264_ms": 6},
  {"name": "Capture", "run_name": "Capture", "run_type": "iteration", "real_time": 1, "time_unit": "ms",
   "baseline_ratio": 1.05, "ours_ms": 8, "x264_ms": 7, "ratio_to_x264": 1.25},
  {"name": "Channel", "run_name": "Channel", "run_type": "iteration", "real_time": 1, "time_unit": "ms",
   "baseline_ratio": 0.85, "baseline_ratio_q1": 0.8, "epoll_baseline_ratio": 0.95},
  {"name": "Logins", "run_name": "Logins", "run_type": "iteration", "real_time": 1, "time_unit": "ms",
   "baseline_ratio": 0.86, "p99_ratio": 0.72},
  {"name": "Still", "run_name": "Still", "run_type": "iteration", "real_time": 1, "time_unit": "ms",
   "ratio_to_turbojpeg": 1.25},
  {"name": "Setting", "run_name": "Setting", "run_type": "iteration", "real_time": 1, "time_unit": "ms",
   "encode_ms": 10, "baseline_encode_ms": 8, "encode_ratio": 1.25},
  {"name": "Soak", "run_name": "Soak", "run_type": "iteration", "real_time": 60, "time_unit": "s",
   "growth_MiB": 0.5, "slope_MiB_per_h": 0.3, "baseline_growth_MiB": 0.4, "baseline_slope_MiB_per_h": -0.4},
  {"name": "FlatSoak", "run_name": "FlatSoak", "run_type": "iteration", "real_time": 60, "time_unit": "s",
   "growth_MiB": 0.5, "slope_MiB_per_h": 0.3, "baseline_growth_MiB": 0, "baseline_slope_MiB_per_h": 0},
  {"name": "ShrankSoak", "run_name": "ShrankSoak", "run_type": "iteration", "real_time": 60, "time_unit": "s",
   "growth_MiB": -0.2, "slope_MiB_per_h": -0.2, "baseline_growth_MiB": -0.8, "baseline_slope_MiB_per_h": -0.3}
]}
JSON
PROGRAM
chmod +x "$folder/punch_path_bench"

set +e
output=$("$scripts/run-benchmarks" "$folder" 2>&1 | sed -E 's/ [0-9]+ s$/ N s/')
status=${PIPESTATUS[0]}
set -e
echo "$output"
expected="== punch_path_bench
== punch_path_bench took N s
== remote_sample_bench
ran sample
== remote_sample_bench took N s
== all benchmarks took N s
== ratios against baselines
punch_path_bench Plain/real_time: the baseline of others here
punch_path_bench Store/real_time: 0.90x Plain
punch_path_bench BM_LoopbackTcp/iterations:3/real_time: the baseline of others here
punch_path_bench BM_PunchedQuicMux/iterations:3/real_time: 0.80x BM_LoopbackTcp
punch_path_bench Encode: 0.75x x264 (measured in the benchmark)
punch_path_bench Capture: 1.05x its baseline (measured in the benchmark); 0.80x x264 (measured in the benchmark)
punch_path_bench Channel: 0.85x its baseline (measured in the benchmark); 0.95x plain sockets with epoll (measured in the benchmark)
punch_path_bench Logins: 0.86x its baseline (measured in the benchmark); 0.72x its baseline at the 99th percentile (measured in the benchmark)
punch_path_bench Still: 0.80x libjpeg-turbo (measured in the benchmark)
punch_path_bench Setting: 0.80x the product's x264 settings (measured in the benchmark)
punch_path_bench Soak: grew +0.5 MiB (+0.3 MiB/h over the last half) against +0.4 MiB (-0.4 MiB/h) for its baseline alongside, 1.25x its growth
punch_path_bench FlatSoak: grew +0.5 MiB (+0.3 MiB/h over the last half) against +0.0 MiB (+0.0 MiB/h) for its baseline alongside
punch_path_bench ShrankSoak: grew -0.2 MiB (-0.2 MiB/h over the last half) against -0.8 MiB (-0.3 MiB/h) for its baseline alongside
remote_sample_bench Frame/2: 0.80x Encode/2
remote_sample_bench Encode/2: the baseline of others here
remote_sample_bench Measured: 1.25x its baseline (measured in the benchmark)
remote_sample_bench Orphan: baseline Gone missing
remote_sample_bench Deframe/2: no baseline
remote_sample_bench Deframe/8: no baseline; SUPERLINEAR: 4.0x the work of Deframe/2 took 190.0x its time
remote_sample_bench Inflate/1/real_time: no baseline
remote_sample_bench Inflate/4/real_time: no baseline; 4.0x the work of Inflate/1/real_time took 4.4x its time"
if [ "$output" != "$expected" ]; then
  echo "unexpected output; expected:" >&2
  echo "$expected" >&2
  exit 1
fi
# A baseline that names no benchmark is a fault of the benchmark file, so the run says so.
[ "$status" -eq 1 ] || { echo "exit status $status, expected 1" >&2; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }
# Named programs run alone; a name that is no program of the folder is refused before anything runs.
output=$("$scripts/run-benchmarks" "$folder" remote_sample_bench 2>&1 || true)
grep -q "^ran sample$" <<< "$output" || fail "the named program did not run: $output"
! grep -q "punch_path_bench" <<< "$output" || fail "a program that was not named ran: $output"
for name in helper notes_bench missing_bench CMakeFiles; do
  if output=$("$scripts/run-benchmarks" "$folder" "$name" 2>&1); then fail "$name was taken for a benchmark"; fi
  grep -q "no benchmark program $name" <<< "$output" || fail "$name: $output"
done
# Arguments after -- reach the programs.
cat > "$folder/zeta_args_bench" <<'PROGRAM'
#!/bin/sh
for argument in "$@"; do
  case "$argument" in --benchmark_out=*) out=${argument#--benchmark_out=} ;; *) echo "got $argument" ;; esac
done
echo '{"benchmarks": []}' > "$out"
PROGRAM
chmod +x "$folder/zeta_args_bench"
output=$("$scripts/run-benchmarks" "$folder" zeta_args_bench -- --benchmark_filter=Only 2>&1) || fail "$output"
grep -q "^got --benchmark_filter=Only$" <<< "$output" || fail "arguments did not reach the program: $output"
# The whole run is bounded: a program past the bound is stopped with what it started, the ones
# after it do not start, and the run fails naming them.
cat > "$folder/slow_sleep_bench" <<PROGRAM
#!/bin/sh
sleep 30 &
echo \$! > "$folder/child"
wait
PROGRAM
chmod +x "$folder/slow_sleep_bench"
began=$SECONDS
if output=$(TOVRELIN_BENCH_LIMIT=2 "$scripts/run-benchmarks" "$folder" slow_sleep_bench zeta_args_bench 2>&1); then
  fail "a run past its bound passed: $output"
fi
[ $((SECONDS - began)) -lt 25 ] || fail "the bound did not stop the run"
grep -q "slow_sleep_bench stopped after" <<< "$output" || fail "the stopped program is not named: $output"
grep -q "not finished: slow_sleep_bench (stopped) zeta_args_bench (not started)" <<< "$output" || fail "$output"
! grep -q "^got" <<< "$output" || fail "a program ran after the bound: $output"
