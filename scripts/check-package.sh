#!/usr/bin/env bash
# Builds the Debian packages (client and server) and checks them as an installation meets them:
#  1. unpacked into a throwaway root: every file in its place, the dependencies they declare met
#     by this machine's packages, the installed programs answering --version without a display,
#     the desktop entry, the metadata and the maintainer scripts validated;
#  2. where mount namespaces can be made (as root), installed for real with dpkg into a throwaway
#     copy of this system (an overlay over /, in a private network): the server's system user,
#     its state folder, the unit verified, the server started as the unit says, an upgrade,
#     removal and purge.
# The machine itself is never changed.
# Usage: check-package.sh [BUILD_DIR]   (default: build, the folder run.sh builds in)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

APP_ID=org.fernwave.Fernwave
UNIT=fernwave-server.service
SERVER_USER=fernwave-server
STATE_DIR=/var/lib/fernwave-server

fail() {
  echo "package check: $*" >&2
  exit 1
}

# check_depends DEB: every relation of its Depends field is met by an installed package.
check_depends() {
  local deb="$1" relation alternative name op version installed met
  local -a relations alternatives
  IFS=',' read -ra relations <<<"$(dpkg-deb -f "$deb" Depends)"
  [ ${#relations[@]} -gt 0 ] || fail "$(basename "$deb") declares no dependencies"
  for relation in "${relations[@]}"; do
    met=""
    IFS='|' read -ra alternatives <<<"$relation"
    for alternative in "${alternatives[@]}"; do
      read -r name op version <<<"$(echo "$alternative" | sed -E 's/[()]/ /g')"
      name="${name%:any}"
      installed="$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$name" 2>/dev/null || true)"
      [ "${installed%% *}" = installed ] || continue
      if [ -z "$op" ] || dpkg --compare-versions "${installed#* }" "$op" "$version"; then
        met=yes
        break
      fi
    done
    [ -n "$met" ] || fail "$(basename "$deb") depends on '${relation# }', which this machine lacks"
  done
}

# The real installation, run by this script itself inside new mount and network namespaces.
# install_for_real WORK CLIENT_DEB SERVER_DEB
install_for_real() {
  local work="$1"
  shift
  local root="$work/overlay/root"
  mkdir -p "$work/overlay"
  mount -t tmpfs tmpfs "$work/overlay"
  mkdir "$work/overlay/upper" "$work/overlay/work" "$root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/overlay/upper,workdir=$work/overlay/work" "$root"
  mountpoint -q "$root" || fail "no overlay at $root"
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t tmpfs tmpfs "$root/run"
  ip link set lo up
  cp "$@" "$root/tmp/"
  local client_deb server_deb
  client_deb="/tmp/$(basename "$1")"
  server_deb="/tmp/$(basename "$2")"
  in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
  # A server left running would keep these namespaces alive.
  server=""
  trap '[ -z "${server:-}" ] || kill "$server" 2>/dev/null || true' EXIT

  in_root dpkg -i "$client_deb" "$server_deb" >"$work/dpkg.log" 2>&1 ||
    fail "dpkg -i failed: $(cat "$work/dpkg.log")"

  local entry uid shell home
  entry="$(in_root getent passwd "$SERVER_USER")" || fail "no user $SERVER_USER after installing"
  IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
  if [ "$uid" -ge 1000 ] || [ "$home" != "$STATE_DIR" ] || [ "$shell" != /usr/sbin/nologin ]; then
    fail "$SERVER_USER is not a system user without a login: $entry"
  fi
  [ "$(in_root stat -c '%U %G %a' "$STATE_DIR")" = "$SERVER_USER $SERVER_USER 750" ] ||
    fail "$STATE_DIR is not $SERVER_USER's alone: $(in_root stat -c '%U %G %a' "$STATE_DIR")"
  [ -L "$root/etc/systemd/system/multi-user.target.wants/$UNIT" ] || fail "$UNIT is not enabled"
  in_root systemd-analyze verify "/usr/lib/systemd/system/$UNIT"

  # The server as its unit starts it: the unit's user, its command line, its address.
  local -a command
  read -ra command <<<"$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/system/$UNIT")"
  # exec all the way down, so that $! is the server itself and kill reaches it.
  (exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin setpriv --reuid="$SERVER_USER" \
    --regid="$SERVER_USER" --init-groups "/usr/bin/${command[0]}" "${command[@]:1}" 2>"$work/server.log") &
  server=$!
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q "listening on" "$work/server.log" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "listening on 127.0.0.1:2242" "$work/server.log" || fail "the server did not start: $(cat "$work/server.log")"
  (exec 3<>/dev/tcp/127.0.0.1/2242) || fail "nothing accepts on 127.0.0.1:2242"
  kill "$server"
  wait "$server" || fail "the server did not stop cleanly: $(cat "$work/server.log")"
  server=""
  [ "$(in_root stat -c %U "$STATE_DIR/accounts.sqlite")" = "$SERVER_USER" ] || fail "no database in $STATE_DIR"

  [[ "$(in_root fernwave --version)" == "fernwave "* ]] || fail "the installed fernwave does not answer"

  # Installing again is an upgrade: same user, accounts kept.
  in_root dpkg -i "$server_deb" >"$work/dpkg.log" 2>&1 || fail "reinstalling failed: $(cat "$work/dpkg.log")"
  [ "$(in_root getent passwd "$SERVER_USER")" = "$entry" ] || fail "reinstalling changed $SERVER_USER"
  in_root test -f "$STATE_DIR/accounts.sqlite" || fail "reinstalling lost the accounts"

  # Removing keeps the accounts, purging deletes them; the user stays for files it may own.
  in_root dpkg -r fernwave-server fernwave >"$work/dpkg.log" 2>&1 || fail "removing failed: $(cat "$work/dpkg.log")"
  in_root test ! -e /usr/bin/fernwave-server || fail "removing left the server"
  in_root test -f "$STATE_DIR/accounts.sqlite" || fail "removing deleted the accounts"
  in_root dpkg --purge fernwave-server fernwave >"$work/dpkg.log" 2>&1 || fail "purging failed: $(cat "$work/dpkg.log")"
  in_root test ! -e "$STATE_DIR" || fail "purging left $STATE_DIR"
  [ ! -e "$root/etc/systemd/system/multi-user.target.wants/$UNIT" ] || fail "purging left $UNIT enabled"
  in_root getent passwd "$SERVER_USER" >/dev/null || fail "purging removed $SERVER_USER"
}

if [ "${1:-}" = --install-for-real ]; then
  shift
  install_for_real "$@"
  exit 0
fi

install_packages
BUILD="$(realpath -m "${1:-$FERNWAVE_ROOT/build}")"
build_programs "$BUILD"
rm -rf "$BUILD/packages"
(cd "$BUILD" && cpack -G DEB -B "$BUILD/packages" >/dev/null)
CLIENT_DEB="$(ls "$BUILD"/packages/fernwave_*.deb)"
SERVER_DEB="$(ls "$BUILD"/packages/fernwave-server_*.deb)"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# 1. Unpacked into a throwaway root.
ROOT="$WORK/root"
for deb in "$CLIENT_DEB" "$SERVER_DEB"; do
  dpkg-deb -x "$deb" "$ROOT"
  check_depends "$deb"
done
for file in usr/bin/fernwave usr/share/applications/$APP_ID.desktop usr/share/metainfo/$APP_ID.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/$APP_ID.svg usr/bin/fernwave-server usr/lib/systemd/system/$UNIT; do
  [ -f "$ROOT/$file" ] || fail "/$file is not in the packages"
done

VERSION="$(dpkg-deb -f "$CLIENT_DEB" Version)"
VERSION="${VERSION%-*}"
mkdir "$WORK/home" "$WORK/runtime"
quiet_run() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/runtime" "$@"; }
[[ "$(quiet_run "$ROOT/usr/bin/fernwave" --version)" == "fernwave $VERSION (build "* ]] ||
  fail "the installed fernwave --version does not say $VERSION"
[ "$(quiet_run "$ROOT/usr/bin/fernwave-server" --version)" = "fernwave-server $VERSION" ] ||
  fail "the installed fernwave-server --version does not say $VERSION"
[ -z "$(find "$WORK/home" "$WORK/runtime" -mindepth 1)" ] || fail "--version wrote into the home or runtime folder"

desktop-file-validate "$ROOT/usr/share/applications/$APP_ID.desktop"
appstreamcli validate --no-net --explain "$ROOT/usr/share/metainfo/$APP_ID.metainfo.xml" >"$WORK/appstream.log" ||
  fail "$(cat "$WORK/appstream.log")"
dpkg-deb -e "$SERVER_DEB" "$WORK/control"
shellcheck "$WORK/control/postinst" "$WORK/control/prerm" "$WORK/control/postrm"

# 2. Installed for real into a throwaway copy of this system.
if [ "$(id -u)" -eq 0 ] && unshare --mount --net true 2>/dev/null; then
  unshare --mount --net --propagation private bash "${BASH_SOURCE[0]}" --install-for-real "$WORK" "$CLIENT_DEB" "$SERVER_DEB"
  echo "Packages: $(basename "$CLIENT_DEB"), $(basename "$SERVER_DEB"): checked and installed for real"
else
  echo "Packages: $(basename "$CLIENT_DEB"), $(basename "$SERVER_DEB"): checked (the real installation needs root and namespaces; skipped)"
fi
