#pragma once
// The main of a benchmark program whose benchmarks share one fixture (namespaces, a real sshd, a
// host): the fixture is made once, before the first benchmark, so that its set-up is timed by none
// of them, and stays until the program ends.

#include <benchmark/benchmark.h>

namespace tovrelin::bench {

// Runs the benchmarks the command line names after `setUp`; false on arguments it does not know.
template <class SetUp>
bool runWithFixture(int argc, char** argv, SetUp&& setUp) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    setUp();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

}  // namespace tovrelin::bench
