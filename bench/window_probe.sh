#!/usr/bin/env bash
# How long the real program's window takes to answer while a person with a
# large share starts it, leaves it running and quits it, measured from outside
# the process by bench_window_probe (X11 pings, see bench/window_probe.cpp).
#
# Usage: bash bench/window_probe.sh FILES [DISPLAY_NUMBER [SHARE_FOLDER]]
#
# Runs the optimised fernwave under Xvfb with a fresh home, logged in to a
# local fernwave-server, sharing SHARE_FOLDER (default: a tree of FILES files
# made by bench_window_home under ${TMPDIR:-/tmp}, kept for the next run):
#   1. first start: the share is walked for the first time; then the program
#      is left alone until the five-minute save has written the walk's files
#      (PROBE_TICK=no skips that wait); then its window is closed;
#   2. later start, after one file was added to the share: the data file's
#      load, the start-up rescan, a walk through the tabs (Alt+1 ... Alt+8),
#      five seconds idle; then the window is closed, and the exit save writes
#      the change.
# After each run the data file must load. Every wait over 50 ms is listed with
# its phase and what the window's thread did meanwhile. The build folder is
# FERNWAVE_BUILD_DIR (default build-rel; made Release if new).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

files="${1:?usage: bash bench/window_probe.sh FILES [DISPLAY_NUMBER [SHARE_FOLDER]]}"
display_number="${2:-90}"
build="${FERNWAVE_BUILD_DIR:-$FERNWAVE_ROOT/build-rel}"
tick="${PROBE_TICK:-yes}"

install_packages
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$FERNWAVE_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNWAVE_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target fernwave fernwave-server bench_window_probe bench_window_home >/dev/null

home_tool="$build/bench/bench_window_home"
share="${3:-${TMPDIR:-/tmp}/fernwave-probe-tree-$files}"
if [ -z "${3:-}" ] && [ ! -f "$share.done" ]; then
  rm -rf "$share"
  echo "Making a share of $files files in $share..."
  "$home_tool" tree "$share" "$files"
  touch "$share.done"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -f "$share/added by the probe.mp3"
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb ":$display_number" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
"$build/server/fernwave-server" --port 0 --db :memory: >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -S "/tmp/.X11-unix/X$display_number" ] && grep -q 'listening on' "$work/server.log" && break
  sleep 0.1
done
port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")"
[ -n "$port" ] || { echo "fernwave-server did not start"; cat "$work/server.log"; exit 1; }

export DISPLAY=":$display_number" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export QT_LOGGING_RULES="fernwave.log.debug=true"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
data_file="$HOME/.Fernwave"
"$home_tool" write "$data_file" "$share" "$port"

fernwave_pid=
probe_pid=
started=0
# start_run NAME FIRST_PHASE: the program and its probe (commands on fd 3).
start_run() {
  echo
  echo "== $1"
  started=$SECONDS
  "$build/fernwave" >"$work/$1.log" 2>&1 &
  fernwave_pid=$!
  pids+=("$fernwave_pid")
  exec 3> >("$build/bench/bench_window_probe" "$fernwave_pid" 5 50 | tee "$work/$1.probe")
  probe_pid=$!
  echo "phase $2" >&3
}

# wait_log NAME PATTERN [TIMEOUT_S]: until the run's log has the line.
wait_log() {
  local deadline=$((SECONDS + ${3:-3600}))
  until grep -q "$2" "$work/$1.log"; do
    if ! kill -0 "$fernwave_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "no \"$2\" in the log of $1:"
      tail -20 "$work/$1.log"
      exit 1
    fi
    sleep 0.2
  done
}

# use_tabs: Alt+1 ... Alt+8 and back, as a person looking around would.
use_tabs() {
  local tab
  xdotool mousemove 200 200
  for tab in 1 2 3 4 5 6 7 8 1; do
    xdotool key "alt+$tab"
    sleep 0.5
  done
}

# end_run: close the window as a person would, wait for the process and the probe.
end_run() {
  local before
  before="$(stat -c %i "$data_file")"
  echo close >&3
  wait "$fernwave_pid" || echo "fernwave exited with $?"
  exec 3>&-
  wait "$probe_pid" || true
  if [ "$(stat -c %i "$data_file")" = "$before" ]; then
    echo "  the exit did not rewrite the data file"
  else
    echo "  the exit rewrote the data file"
  fi
  "$home_tool" check "$data_file"
}

start_run first-start "first walk"
wait_log first-start "Rescanned shared folders:"
grep -h 'Rescanned shared folders:' "$work/first-start.log" | sed 's/^/  fernwave: /'
if [ "$tick" = yes ]; then
  echo "phase idle" >&3
  # The five-minute timer starts with the program.
  while [ $((SECONDS - started)) -lt 295 ]; do sleep 1; done
  echo "phase five-minute save" >&3
  wait_log first-start "Saving configuration data" 120
  before="$(stat -c %i "$data_file")"
  deadline=$((SECONDS + 1800))
  while [ "$(stat -c %i "$data_file")" = "$before" ] && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  echo "  the five-minute save replaced the data file $((SECONDS - started)) s after the start"
  sleep 5
fi
echo "phase idle before quitting" >&3
sleep 5
end_run

: >"$share/added by the probe.mp3"
start_run later-start "start-up rescan"
wait_log later-start "Rescanned shared folders:"
grep -h 'Rescanned shared folders:' "$work/later-start.log" | sed 's/^/  fernwave: /'
echo "phase going through the tabs" >&3
use_tabs
echo "phase idle" >&3
sleep 5
end_run
