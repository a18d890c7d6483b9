#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs the whole test suite,
# validates the desktop files as installed, builds the libraries without the widgets and runs
# their tests again, then runs each fuzz target for a few seconds on its seed corpus.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages

ASAN_BUILD="$FERNWAVE_ROOT/build-asan"
configure_and_build "$ASAN_BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DFERNWAVE_SANITIZE=ON -DFERNWAVE_WERROR=ON -DFERNWAVE_BUILD_UI=ON -DFERNWAVE_TESTS=ON
(cd "$ASAN_BUILD" && ctest --output-on-failure -j "$(nproc)")

# The desktop entry and the AppStream metadata, where the install rules put them.
STAGE="$(mktemp -d)"
trap 'rm -rf "$STAGE"' EXIT
DESTDIR="$STAGE" cmake --install "$ASAN_BUILD" --prefix /usr >/dev/null
desktop-file-validate "$STAGE"/usr/share/applications/*.desktop
appstreamcli validate --no-net "$STAGE"/usr/share/metainfo/*.metainfo.xml
echo "Desktop entry and metainfo: valid"

# Everything but the widgets, which keeps the dependency direction honest:
# nothing below ui/ may need Qt Widgets. Its tests run again here without the
# sanitizer, so that what the sanitizer build replaces (the item pool) runs too.
CORE_BUILD="$FERNWAVE_ROOT/build-noui"
configure_and_build "$CORE_BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0" \
  -DFERNWAVE_WERROR=ON -DFERNWAVE_BUILD_UI=OFF -DFERNWAVE_TESTS=ON -DFERNWAVE_BENCH=OFF
(cd "$CORE_BUILD" && ctest --output-on-failure -j "$(nproc)")
echo "Build without widgets: OK"

# Every parser of outside input on its seed corpus, a few seconds each: a change that
# crashes on a known input fails here. Only the fuzz targets are built (clang, no tests).
FUZZ_BUILD="$FERNWAVE_ROOT/build-fuzz"
cmake -S "$FERNWAVE_ROOT" -B "$FUZZ_BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DFERNWAVE_FUZZ=ON -DFERNWAVE_BUILD_UI=OFF -DFERNWAVE_TESTS=OFF \
  -DFERNWAVE_BENCH=OFF >/dev/null
cmake --build "$FUZZ_BUILD" -j "$(nproc)" --target fuzzers
(cd "$FUZZ_BUILD/fuzz" && ctest --output-on-failure -j "$(nproc)")
echo "Fuzz targets on their seeds: OK"

# The Debian packages, from an optimised build of the two programs alone (the one run.sh makes):
# built, unpacked into a throwaway root and installed into a throwaway copy of this system.
bash "$FERNWAVE_ROOT/scripts/check-package.sh" "$FERNWAVE_ROOT/build"
