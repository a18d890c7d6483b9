# Shared by run.sh and test.sh: package installation and the CMake build.
set -euo pipefail

FERNWAVE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

FERNWAVE_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite qt6-l10n-tools
  zlib1g-dev libdeflate-dev libminiupnpc-dev
  clang libclang-rt-14-dev
  xvfb xauth xdotool lame sox plocate netcat-openbsd
  # bench/window_probe: asks the real window over X11 how long it takes to answer.
  libxcb1-dev
  desktop-file-utils appstream famfamfam-flag-png libqt6svg6 tango-icon-theme
  # The package check: its maintainer scripts, its unit, its real installation.
  shellcheck systemd
  # The README's pictures (scripts/screenshots.sh).
  imagemagick
  # The port-forwarding test's own network: a UPnP router (the daemon only,
  # no service on this machine), its firewall, a client, and a packet capture.
  iproute2 nftables miniupnpd-nftables miniupnpc tcpdump
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  local p
  for p in "${FERNWAVE_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Repeated builds in any clone or build folder share one cache.
export CCACHE_BASEDIR="$FERNWAVE_ROOT"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# configure_and_build BUILD_DIR [cmake options...]
configure_and_build() {
  local dir="$1"; shift
  cmake -S "$FERNWAVE_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# The two programs, optimised, without tests or benchmarks: what run.sh starts
# and what the Debian packages hold.
# build_programs BUILD_DIR
build_programs() {
  local dir="$1"
  cmake -S "$FERNWAVE_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERNWAVE_BUILD_UI=ON \
    -DFERNWAVE_TESTS=OFF -DFERNWAVE_BENCH=OFF -DFERNWAVE_SANITIZE=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target fernwave fernwave-server
}
