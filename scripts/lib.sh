# Shared by scripts/run and scripts/test: installs what is missing and builds.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VARNEX_BUILD_DIR:-$ROOT/build}"
JOBS="${VARNEX_JOBS:-$(nproc)}"

# Debian packages the build, the tests and the local stand-ins need.
DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache lld
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev libsodium-dev libre2-dev
  zlib1g-dev libisal-dev libzstd-dev libnghttp2-dev libidn2-dev
  libicu-dev libbrotli-dev libgtest-dev libgmock-dev
  busybox-static tar gzip util-linux
  libdbus-1-dev dbus-daemon python3-dbus python3-gi libglib2.0-bin
  libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth fonts-noto-color-emoji
  dunst
  docker.io docker-compose docker-registry curl
  inotify-tools ripgrep iproute2 locales
  openssh-client socat minisign
  chromium
)

# Only scripts/fuzz needs these (clang with libFuzzer and the sanitizer run-times).
FUZZ_DEBIAN_PACKAGES=(clang libclang-rt-14-dev)

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then echo sudo; else echo "error: installing packages needs root" >&2; exit 1; fi
  fi
}

install_debian_packages() {
  local missing=()
  for p in "${DEBIAN_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then missing+=("$p"); fi
  done
  # Node 20 usually comes with the machine (not from Debian); install Debian's only when there is none.
  if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
  if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
  if [ "${#missing[@]}" -gt 0 ]; then
    local sudo; sudo="$(need_root)"
    echo "==> installing Debian packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

install_npm_packages() {
  # Each folder with a package.json gets its dependencies once (npm ci when a lock file exists).
  local dir
  for dir in "$ROOT"/testing/service "$ROOT"/desktop/web "$ROOT"/installer/web "$@"; do
    [ -f "$dir/package.json" ] || continue
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package.json" -nt "$dir/node_modules" ]; then
      echo "==> npm install in ${dir#$ROOT/}"
      if [ -f "$dir/package-lock.json" ]; then (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error); else (cd "$dir" && npm install --no-audit --no-fund --loglevel=error); fi
      touch "$dir/node_modules"
    fi
  done
}

# A compiler cache shared by every checkout on this machine: paths are taken relative to the checkout, so a
# second clone or work tree compiles only what differs.
CACHE_ARGS=()
use_compiler_cache() {
  CACHE_ARGS=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
    CACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
}

configure_build() {
  use_compiler_cache
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${VARNEX_BUILD_TYPE:-RelWithDebInfo}" "${CACHE_ARGS[@]}" >/dev/null
}

build_all() {
  configure_build
  cmake --build "$BUILD" -j "$JOBS"
}

# Only the named targets: a run needs its programs and their stand-ins, not the tests.
build_targets() {
  configure_build
  cmake --build "$BUILD" -j "$JOBS" --target "$@"
}

build_fuzzers() {
  use_compiler_cache
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD-fuzz" -G Ninja -DVARNEX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CACHE_ARGS[@]}" >/dev/null
  cmake --build "$BUILD-fuzz" -j "$JOBS"
}

# Puts the Windows-tool stand-ins first on PATH for runs and tests.
standins_on_path() {
  export PATH="$BUILD/standins/bin:$PATH"
  # Starts with administrator rights go through the elevation stand-in (standins/elevation/README.md).
  export VARNEX_ELEVATION_LAUNCHER="${VARNEX_ELEVATION_LAUNCHER:-$BUILD/standins/bin/varnex-elevate}"
}
