#!/usr/bin/env bash
# Runs every test leg: the native suite (with memcheck and the installed-
# package consumer) and its .deb (in CI also installed on a clean Debian 12
# root and used there as an author would), the command path's instruction counts
# against their targets, the 32-bit Windows DLL under Wine and its .zip,
# the sanitizer builds (ASan + UBSan; TSan on the concurrency tests and the
# HTTP part with its connections in parallel) and
# the fuzzers for a bounded time. Installs whatever the legs need
# first (Debian 12; root or sudo).
# A failing leg stops the run with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh native win32 fuzz browser
# ONVIF clients from npm as test peers of the endpoint (tests/onvif): kept in
# build/npm, installed once, the versions pinned.
if [ ! -d build/npm/node_modules/onvif ] || [ ! -d build/npm/node_modules/node-onvif ]; then
    echo "==> npm ONVIF clients"
    mkdir -p build/npm
    npm install --prefix build/npm --no-audit --no-fund --no-save onvif@0.8.5 node-onvif@0.1.7 >/dev/null
fi

leg() {  # leg PRESET: configure, build and test one preset
    echo "==> $1"
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
    ctest --preset "$1" -j "$jobs"
}

package() {  # package PRESET: the .deb or .zip, and what it holds
    echo "==> package $1"
    (cd "build/$1" && rm -rf packages && cpack >/dev/null)
    for file in build/$1/packages/*.deb build/$1/packages/*.zip; do
        [ -f "$file" ] || continue
        echo "$file"
        case "$file" in
            *.deb) dpkg-deb -c "$file" ;;
            *.zip) unzip -l "$file" ;;
        esac
    done
}

# The native ptzhost's tests run the win32 build's DLLs and ptzhost.exe under
# Wine, so that tree is built first (its own leg then finds it up to date),
# with the Win32 host libraries ptzhost.exe links (built once, then reused).
echo "==> win32 build, for the native leg's Wine tests"
scripts/build-win32-deps.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
leg native
package native
# The .deb on a clean Debian 12 with nothing else of the project (a bookworm
# root made with debootstrap): in CI, or when asked with PDDLL_DEB_ALONE=1;
# skipped when Debian's mirror cannot be reached.
if [ "${CI:-}" = true ] || [ "${PDDLL_DEB_ALONE:-0}" = 1 ]; then
    echo "==> the .deb alone on a clean bookworm"
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    status=0
    "${as_root[@]}" scripts/check-deb-alone.sh --deb build/native/packages/pddll_*_amd64.deb || status=$?
    if [ "$status" -eq 77 ]; then
        echo "==> the .deb alone: SKIPPED (Debian's mirror is unreachable)"
    elif [ "$status" -ne 0 ]; then
        exit "$status"
    fi
else
    echo "==> the .deb alone on a clean bookworm: not run (CI runs it; PDDLL_DEB_ALONE=1 runs it here)"
fi
echo "==> instructions per call against their targets"
bench/instructions.sh --check build/native
leg win32
package win32
leg asan
leg asan-serve   # ptzhost itself instrumented, under the console's and ONVIF's suites
leg tsan
scripts/fuzz.sh 30
