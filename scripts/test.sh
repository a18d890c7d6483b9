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
# nothing below ui/ may need Qt Widgets. Its tests already ran above.
CORE_BUILD="$FERNWAVE_ROOT/build-noui"
configure_and_build "$CORE_BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0" \
  -DFERNWAVE_WERROR=ON -DFERNWAVE_BUILD_UI=OFF -DFERNWAVE_TESTS=OFF -DFERNWAVE_BENCH=OFF
echo "Build without widgets: OK"
