#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine, run as root (or with sudo available):
#   bash scripts/dev.sh run    install what is missing, build, start the console
#   bash scripts/dev.sh test   install what is missing, build, run every test
#   bash scripts/dev.sh bootchain
#                              install what is missing, build, and run every network boot
#                              path in virtual machines (BIOS, UEFI, Secure Boot, proxy mode),
#                              printing each path's road
# Environment:
#   KESTRANE_BUILD_DIR    build folder (default: build/ in the source folder)
#   KESTRANE_CMAKE_ARGS   extra CMake options, split at spaces (e.g.
#                         "-DCMAKE_BUILD_TYPE=Release -DKESTRANE_WERROR=ON")
#   KESTRANE_CTEST_ARGS   extra ctest options for `test`, split at spaces (e.g. "-E ^BootChain")
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTRANE_BUILD_DIR:-$here/build}"
jobs="$(nproc 2>/dev/null || echo 2)"
read -r -a extra_args <<<"${KESTRANE_CMAKE_ARGS:-}"
# ccache speeds up rebuilds when it is installed; it is never required.
if command -v ccache >/dev/null 2>&1; then
    extra_args=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${extra_args[@]}")
fi

packages=(
    cmake g++ make pkg-config
    qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite
    libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev
    libzstd-dev libssl-dev nlohmann-json3-dev zstd mtools dbus-daemon
    # OpenSSL's command: the tests check that it verifies disposal certificates as documented.
    openssl
    # pdftotext: the tests read the text of the disposal certificate's PDF page.
    poppler-utils
    # The network boot service and its environment, and the virtual machine that proves it.
    dnsmasq-base ipxe busybox-static kmod cpio xz-utils iproute2 qemu-system-x86 ipxe-qemu ovmf sbsigntool
)

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    if ((${#missing[@]})); then
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        echo "Installing: ${missing[*]}"
        $sudo apt-get update
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

build_all() {
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra_args[@]}"
    cmake --build "$build" -j "$jobs"
}

case "${1:-}" in
run)
    install_missing
    build_all
    exec "$build/kestrane"
    ;;
test)
    install_missing
    build_all
    cd "$build"
    read -r -a ctest_args <<<"${KESTRANE_CTEST_ARGS:-}"
    QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}"
    ;;
bootchain)
    install_missing
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra_args[@]}"
    cmake --build "$build" -j "$jobs" --target test_bootchain
    # Its own network namespace and tap device need root.
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    cd "$build"
    # Every boot path, each in its own network namespace, as many at once as there are
    # cores (each machine keeps one busy); then each path's road, one after the other.
    status=0
    $sudo env QT_QPA_PLATFORM=offscreen ctest -R '^BootChain\.' -j "$jobs" --output-on-failure ||
        status=$?
    awk '/Testing: BootChain\./ {f = 1; print} f && /\[bootchain\]|SKIPPED|Skipped/ {print}
         /"BootChain\.[A-Za-z]*" end time/ {f = 0}' Testing/Temporary/LastTest.log
    exit "$status"
    ;;
*)
    echo "usage: bash scripts/dev.sh run|test|bootchain" >&2
    exit 2
    ;;
esac
