#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: asks apt only for what is missing,
# and refreshes the package lists at most once per run.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make git python3 binutils lld
  # libraries
  libfmt-dev nlohmann-json3-dev libsodium-dev libssl-dev libcurl4-openssl-dev
  libboost-dev libboost-system-dev libarchive-dev libsecret-1-dev libidn2-dev
  libwebkit2gtk-4.1-dev libx11-dev libxi-dev libxtst-dev libxfixes-dev libbrotli-dev portaudio19-dev libpulse-dev
  # images: libjpeg-turbo, libpng and libwebp decode outside images; stb only writes the program's own PNG/JPEG
  libstb-dev libwebp-dev libjpeg62-turbo-dev libpng-dev
  # simplified/traditional Chinese script conversion of the dictated text, with the library's dictionaries
  libopencc-dev libopencc-data
  # the WordlarkIme DLL, cross-built for x64 and x86 and run under Wine
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64
  # tests and benchmarks; clang 16 builds the sanitizer suites and the libFuzzer targets
  clang-16 libclang-rt-16-dev llvm
  libgtest-dev libgmock-dev libbenchmark-dev minisign imagemagick
  # style-pack archives made by real archivers (Info-ZIP zip and zipinfo, 7-Zip, bsdtar, zstd)
  zip unzip p7zip-full libarchive-tools zstd
  gnome-keyring dbus dbus-x11 libsecret-tools
  # global hotkeys, typing and the clipboard on a real X display
  xvfb xdotool x11-utils xclip
  # speech fixtures, the test certificate of the streaming recognizers, a private sound server
  espeak-ng sox openssl pulseaudio
  # Foundry Local: runtime packages unpacked with zlib; test DLLs signed and time-stamped at test time
  zlib1g-dev osslsigncode
  # the phone server: HTTP/2 with prior knowledge, and the test phones (WebSocket and HTTP/2 clients)
  libnghttp2-dev python3-websockets python3-h2
  # tiny ONNX recognition models made at test time for the local speech engine
  python3-onnx
  # model downloads: the release archive is tar.bz2 (libbz2 under libarchive); tests make archives with tar cjf
  libbz2-dev bzip2 tar curl coreutils
  # browser end-to-end tests (Playwright drives Debian's Chromium; a CJK font makes the page screenshots legible)
  chromium fonts-wqy-microhei
)

# Node.js and npm may come from another packaging of Node (the machine image ships one); ask apt for Debian's
# only when the commands are not there at all.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then
    SUDO="sudo"
  fi
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the web pages (ui/: React, Vite, Vitest, Playwright), installed from the lock file only when
# missing; later builds use the installed packages and need no registry.
UI_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/ui"
if [[ -f "$UI_DIR/package-lock.json" ]]; then
  lock_sum=$(sha256sum "$UI_DIR/package-lock.json" | cut -d' ' -f1)
  if [[ "$(cat "$UI_DIR/node_modules/.qm-installed" 2>/dev/null || true)" != "$lock_sum" ]]; then
    echo "Installing npm packages of ui"
    (cd "$UI_DIR" && npm ci --no-audit --no-fund --silent && echo "$lock_sum" > node_modules/.qm-installed)
  fi
fi

# npm packages of the browser end-to-end test (tests/e2e), installed only when missing.
E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/e2e"
if [[ -f "$E2E_DIR/package.json" && ! -d "$E2E_DIR/node_modules/playwright-core" ]]; then
  echo "Installing npm packages of tests/e2e"
  (cd "$E2E_DIR" && npm install --no-audit --no-fund --silent)
fi

# The sherpa-onnx speech recognition runtime (npm package sherpa-onnx-linux-x64, pinned in
# third_party/sherpa-onnx/package-lock.json), installed into build/sherpa-onnx once and reused afterwards.
SHERPA_SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/third_party/sherpa-onnx"
SHERPA_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/sherpa-onnx"
if [[ -f "$SHERPA_SRC/package-lock.json" ]]; then
  lock_sum=$(sha256sum "$SHERPA_SRC/package-lock.json" | cut -d' ' -f1)
  if [[ "$(cat "$SHERPA_DIR/node_modules/.qm-installed" 2>/dev/null || true)" != "$lock_sum" ]]; then
    echo "Installing the sherpa-onnx runtime"
    mkdir -p "$SHERPA_DIR"
    cp "$SHERPA_SRC/package.json" "$SHERPA_SRC/package-lock.json" "$SHERPA_DIR/"
    (cd "$SHERPA_DIR" && npm ci --no-audit --no-fund --silent && echo "$lock_sum" > node_modules/.qm-installed)
  fi
fi
