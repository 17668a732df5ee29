#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: asks apt only for what is missing,
# and refreshes the package lists at most once per run.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make git
  # libraries
  libfmt-dev nlohmann-json3-dev libsodium-dev libssl-dev libcurl4-openssl-dev
  libboost-dev libboost-system-dev libarchive-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev minisign
  gnome-keyring dbus dbus-x11 libsecret-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  SUDO="sudo"
fi
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
