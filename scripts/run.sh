#!/usr/bin/env bash
# Installs what is missing, builds, and starts Fernwave (and the local server when none listens).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
BUILD="$FERNWAVE_ROOT/build"
build_programs "$BUILD"

server_pid=""
if [ -x "$BUILD/server/fernwave-server" ] && ! (exec 3<>/dev/tcp/127.0.0.1/2242) 2>/dev/null; then
  "$BUILD/server/fernwave-server" --listen 127.0.0.1 --port 2242 &
  server_pid=$!
  trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null' EXIT
fi
"$BUILD/fernwave" "$@"
