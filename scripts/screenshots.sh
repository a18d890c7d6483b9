#!/usr/bin/env bash
# Takes the README's pictures: runs the end-to-end story (a real fernwave-server, a second real
# fernwave, the window in the story's own process) on a virtual X display and saves the window at
# its steps into docs/screenshots. Run by hand; the pictures are committed.
# Usage: screenshots.sh [DISPLAY_NUMBER]   (default 99; any free one)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages

NUMBER="${1:-99}"
BUILD="$FERNWAVE_ROOT/build-asan"
cmake -S "$FERNWAVE_ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DFERNWAVE_SANITIZE=ON -DFERNWAVE_WERROR=ON -DFERNWAVE_BUILD_UI=ON -DFERNWAVE_TESTS=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target test_end_to_end fernwave fernwave-server

OUT="$FERNWAVE_ROOT/docs/screenshots"
mkdir -p "$OUT"
Xvfb ":$NUMBER" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
trap 'kill "$XVFB" 2>/dev/null || true' EXIT
for ((i = 0; i < 100; i++)); do
  [ -S "/tmp/.X11-unix/X$NUMBER" ] && break
  kill -0 "$XVFB" 2>/dev/null || { echo "Xvfb could not start on :$NUMBER" >&2; exit 1; }
  sleep 0.1
done

WORK="$(mktemp -d)"
trap 'kill "$XVFB" 2>/dev/null || true; rm -rf "$WORK"' EXIT
mkdir "$WORK/home" "$WORK/runtime"
env HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/runtime" DISPLAY=":$NUMBER" QT_QPA_PLATFORM=xcb \
  ASAN_OPTIONS=detect_leaks=0 FERNWAVE_E2E_SCREENSHOTS="$OUT" "$BUILD/tests/e2e/test_end_to_end"
# Small files for the repository: a palette of 256 colours, where that is smaller.
for png in "$OUT"/*.png; do
  convert "$png" -colors 256 PNG8:"$WORK/small.png"
  if [ "$(stat -c %s "$WORK/small.png")" -lt "$(stat -c %s "$png")" ]; then
    mv "$WORK/small.png" "$png"
  fi
done
ls -l "$OUT"
