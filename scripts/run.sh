#!/usr/bin/env bash
# Installs what the build needs, builds the server and starts it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUK_BUILD_TESTS=OFF
cmake --build build --target ruk-photo-server
exec ./build/ruk-photo-server "$@"
