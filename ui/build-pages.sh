#!/bin/sh
# Builds the web pages into the folder given ($1). The npm packages are installed from the lock file only when
# they are missing or were installed from another lock file (compared by content, not by file time), so a machine
# without registry access keeps building from the installed packages.
set -eu
cd "$(dirname "$0")"
out="$1"
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
installed_sum=$(cat node_modules/.qm-installed 2>/dev/null || true)
if [ "$lock_sum" != "$installed_sum" ]; then
  echo "Installing the npm packages of the pages (ui/package-lock.json)"
  if npm ci --no-audit --no-fund --silent; then
    echo "$lock_sum" > node_modules/.qm-installed
  elif [ -f node_modules/vite/bin/vite.js ]; then
    echo "warning: npm ci failed; building with the packages already installed" >&2
  else
    echo "error: the npm packages of the pages are not installed and npm ci failed" >&2
    exit 1
  fi
fi
exec node node_modules/vite/bin/vite.js build --logLevel warn --outDir "$out" --emptyOutDir
