#!/usr/bin/env bash
# Installs what the build needs, builds the server (a release build of its own
# in build-release/, apart from the tests' build/) and starts it in the
# foreground. Arguments are the program's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUK_BUILD_TESTS=OFF
cmake --build build-release --target ruk-photo-server

# Where the program will serve: the data folder it picks (HOME, else the user
# database's home directory, else the working directory) and the address in
# its config.json there; the defaults when there is none or when it lacks a
# field the program requires (the program then runs with the defaults too).
home=${HOME:-}
[ -n "$home" ] || home=$(getent passwd "$(id -u)" | cut -d: -f6)
if [ -n "$home" ]; then
  data="$home/Library/Application Support/RUK/PhotoServer"
else
  data="$PWD/RUK/PhotoServer"
fi
address=$(jq -r '
  if (["bindHost", "port", "accessToken", "photoDirectories", "backupDirectories", "backup",
       "limits"] - keys) == [] and (.bindHost | type) == "string" and (.port | type) == "number"
     and .port == (.port | floor) and .port >= 0 and .port <= 65535
  then "\(.bindHost):\(.port)" else empty end' "$data/config.json" 2>/dev/null || true)
echo "ruk-photo-server serves HTTP on ${address:-0.0.0.0:18765}, data folder $data"
exec ./build-release/ruk-photo-server "$@"
