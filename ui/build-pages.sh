#!/bin/sh
# Builds the web pages into the folder given ($1). Installs the npm packages from the lock file only when they are
# missing or older than the lock file, so a machine without registry access builds from the installed packages.
set -eu
cd "$(dirname "$0")"
out="$1"
if [ ! -f node_modules/.qm-installed ] || [ package-lock.json -nt node_modules/.qm-installed ]; then
  echo "Installing the npm packages of the pages (ui/package-lock.json)"
  npm ci --no-audit --no-fund --silent
  touch node_modules/.qm-installed
fi
exec node node_modules/vite/bin/vite.js build --logLevel warn --outDir "$out" --emptyOutDir
