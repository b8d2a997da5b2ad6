#!/usr/bin/env bash
# Configuring without GoogleTest, as on a machine where only scripts/install-deps ran: the program builds
# and runs, the tests are skipped with one line saying so and nothing is registered with ctest. make
# test's configure step then refuses such a tree, saying why, and configures the tests into it once
# GoogleTest is there. GoogleTest counts as absent through CMAKE_DISABLE_FIND_PACKAGE_GTest, CMake's own
# switch for a package that is not there.
set -uo pipefail
source "$(dirname "$0")/common.sh"
tree="$work/build"
targets() { cmake --build "$tree" --target help 2>/dev/null | sed -n 's/^\.\.\. \([a-z_]*\)$/\1/p'; }
tests_configured() { grep -qx 'TONGEN_TESTS:INTERNAL=ON' "$tree/CMakeCache.txt"; }

cmake -S "$repo" -B "$tree" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" 2>&1 ||
  fail "configuring failed: $(tail -n 5 "$work/configure.log")"
n=$(grep -ci 'gtest\|googletest' "$work/configure.log")
[ "$n" = 1 ] || fail "$n lines about GoogleTest (want 1): $(grep -i 'gtest\|googletest' "$work/configure.log")"
grep -q 'GoogleTest not found: .*the tests are skipped' "$work/configure.log" || fail "no line says the tests are skipped"
for t in tongen_tests keyview print_probe tone_play; do
  targets | grep -qx "$t" && fail "target $t configured without GoogleTest"
done
targets | grep -qx tongen || fail "no target tongen"
ctest --test-dir "$tree" -N | grep -qx 'Total Tests: 0' || fail "tests registered: $(ctest --test-dir "$tree" -N | tail -n 1)"
tests_configured && fail "the cache says the tests are configured"

# Four jobs, as many as ctest counts for this test (CMakeLists.txt): the other tests run meanwhile.
cmake --build "$tree" --target tongen -j 4 >"$work/build.log" 2>&1 || fail "tongen did not build: $(tail -n 5 "$work/build.log")"
version=$("$tree/tongen" --version 2>&1) || fail "tongen --version failed: $version"
[[ $version == "tongen "[0-9]* ]] || fail "tongen --version says '$version'"

# make test's configure step on that tree: still no GoogleTest, so it stops and says so.
make -C "$repo" --no-print-directory BUILD_DIR="$tree" configure-tests >"$work/make.log" 2>&1 &&
  fail "configure-tests passed a tree without tests"
grep -q 'GoogleTest was not found' "$work/make.log" || fail "configure-tests does not say why: $(tail -n 3 "$work/make.log")"
# GoogleTest there now (the switch off, as installing it would leave the cache): configured again.
sed -i 's/^\(CMAKE_DISABLE_FIND_PACKAGE_GTest:[A-Z]*\)=ON$/\1=OFF/' "$tree/CMakeCache.txt"
make -C "$repo" --no-print-directory BUILD_DIR="$tree" configure-tests >"$work/make.log" 2>&1 ||
  fail "configure-tests failed with GoogleTest there: $(tail -n 3 "$work/make.log")"
tests_configured || fail "the tests were not configured once GoogleTest was there"
targets | grep -qx tongen_tests || fail "no target tongen_tests once GoogleTest was there"

finish "configured and built without GoogleTest; the tests follow once it is there"
