#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs the whole test suite,
# then builds the libraries without the widgets.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages

ASAN_BUILD="$FERNWAVE_ROOT/build-asan"
configure_and_build "$ASAN_BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DFERNWAVE_SANITIZE=ON -DFERNWAVE_WERROR=ON -DFERNWAVE_BUILD_UI=ON -DFERNWAVE_TESTS=ON
(cd "$ASAN_BUILD" && ctest --output-on-failure -j "$(nproc)")

# Everything but the widgets, which keeps the dependency direction honest:
# nothing below ui/ may need Qt Widgets. Its tests run again here without the
# sanitizer, so that what the sanitizer build replaces (the item pool) runs too.
CORE_BUILD="$FERNWAVE_ROOT/build-noui"
configure_and_build "$CORE_BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0" \
  -DFERNWAVE_WERROR=ON -DFERNWAVE_BUILD_UI=OFF -DFERNWAVE_TESTS=ON -DFERNWAVE_BENCH=OFF
(cd "$CORE_BUILD" && ctest --output-on-failure -j "$(nproc)")
echo "Build without widgets: OK"

# The Debian packages, from an optimised build of the two programs alone (the one run.sh makes):
# built, unpacked into a throwaway root and installed into a throwaway copy of this system.
bash "$FERNWAVE_ROOT/scripts/check-package.sh" "$FERNWAVE_ROOT/build"
