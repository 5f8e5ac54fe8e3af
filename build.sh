#!/usr/bin/env bash
# The project's entry point:
#   ./build.sh run     build the application and start it
#   ./build.sh test    build everything with the sanitizers and run every test
#   ./build.sh bench [NAME...]  build and run the benchmarks, or only the named ones
#   ./build.sh deb     build the Debian package from debian/ (build/deb/tovrelin_*.deb)
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc)
case "${1:-}" in
  run)
    scripts/install-deps run
    cmake --preset release
    cmake --build --preset release -j "$jobs"
    exec build/release/Tovrelin.app/Contents/MacOS/Tovrelin
    ;;
  test)
    scripts/install-deps test
    cmake --preset test
    cmake --build --preset test -j "$jobs"
    scripts/test-setup
    ctest --preset test -j "$jobs"
    ;;
  deb)
    scripts/install-deps build
    # dpkg-buildpackage writes the packages beside the source folder and its own files into it, so
    # it builds a copy of the tree under build/deb, where the packages then are.
    rm -rf build/deb
    mkdir -p build/deb/tovrelin
    tar -c --exclude=./build --exclude=./.git . | tar -x -C build/deb/tovrelin
    (cd build/deb/tovrelin && dpkg-buildpackage --build=binary --no-sign --jobs-try="$jobs")
    ;;
  bench)
    shift
    scripts/install-deps test
    cmake --preset bench
    if [ $# -gt 0 ]; then
      cmake --build --preset bench -j "$jobs" --target "$@"
    else
      cmake --build --preset bench -j "$jobs"
    fi
    scripts/run-benchmarks build/bench/bench "$@"
    ;;
  *)
    echo "usage: $0 run|test|bench [NAME...]|deb" >&2
    exit 2
    ;;
esac
