#!/usr/bin/env bash
# Installs everything the build, the tests and (with --bench) the benchmarks or
# (with --fuzz) the fuzz targets need.
# Idempotent: packages already present are left alone. This is the only place
# that names packages.
set -euo pipefail

build_packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libnghttp2-dev libvips-dev libmagickcore-6.q16-dev libexiv2-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev uuid-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev
)
# What the program itself runs: `pgrep` in the update's replacement script,
# `xdg-open` for the settings window's "open folder", iputils' `ping` for the
# network tab's ping test; the fonts of the settings page's Chinese text.
run_packages=(procps xdg-utils iputils-ping fonts-noto-cjk fonts-noto-color-emoji)
# The desktop tests: a virtual display, a session bus and WebKitWebDriver;
# `unshare` and `ip` for the ping tests' own network namespace, nftables for
# the firewall check's test against a real ruleset; Xlib for the tests that
# watch and close the window through the X server.
test_packages=(curl nghttp2-client libvips-tools procps xvfb xauth dbus dbus-x11 webkit2gtk-driver
               util-linux iproute2 nftables libx11-dev)
bench_packages=(wrk nginx-light h2o nghttp2-client libvips-tools procps)
# libFuzzer and the sanitizer runtimes; clang 14 cannot compile libstdc++ 12's <expected>.
fuzz_packages=(clang-16 libclang-rt-16-dev)

want=("${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}")
for arg in "$@"; do
  case "$arg" in
    --bench) want+=("${bench_packages[@]}") ;;
    --fuzz) want+=("${fuzz_packages[@]}") ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Another install on the machine (an unattended upgrade, a second checkout's
# set-up) holds dpkg's lock for a while: wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=600)
$sudo apt-get "${lock[@]}" update -qq
$sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
