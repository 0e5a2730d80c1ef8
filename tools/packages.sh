# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The Debian packages that building and testing the Pellmere board tools need, in one
# place. Sourced by tools/run_tests.sh and tools/try_sample.sh, which call
# pellmere_install_missing first.
# nlohmann-json3-dev: the JSON reports of --check and --json; zlib1g-dev: the journal's CRC;
# clang: the sanitizer build.
PELLMERE_PACKAGES="cmake ninja-build g++ clang libgtest-dev faketime nlohmann-json3-dev zlib1g-dev"

# Installs with apt-get whichever of PELLMERE_PACKAGES is not installed yet: as root, or
# through sudo. On a machine without dpkg it only says what it needs.
pellmere_install_missing() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "Not a Debian machine: make sure these are installed: $PELLMERE_PACKAGES" >&2
        return 0
    fi
    missing=""
    for package in $PELLMERE_PACKAGES; do
        dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
            missing="$missing $package"
    done
    [ -n "$missing" ] || return 0
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing the missing packages:$missing"
    # A fresh machine often runs its own upgrades at first: wait for apt's lock, not fail.
    $sudo apt-get -o DPkg::Lock::Timeout=300 update
    # shellcheck disable=SC2086  # one word per package
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y \
        --no-install-recommends $missing
}
