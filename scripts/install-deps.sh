#!/usr/bin/env bash
# Installs the Debian 12 packages a build needs, only those that are missing.
# Usage: install-deps.sh GROUP...   groups: native win32 win32-tools fuzz browser
# Idempotent: a second run installs nothing and touches no apt state.
set -euo pipefail

native=(cmake g++ make libgtest-dev libgmock-dev googletest libbenchmark-dev
        libpugixml-dev libpng-dev zlib1g-dev libcli11-dev libboost-dev nlohmann-json3-dev valgrind python3 dpkg-dev unzip
        libssl-dev libonvif-dev libxml2-dev  # the ONVIF endpoint's SHA-1 and Base64; a real ONVIF client for its interop test
        libxml2-utils   # xmllint: the capabilities schema against ptzhost's reader, ONVIF answers against ONVIF's schemas
        python3-jsonschema  # the console's OpenAPI schemas against its bodies, answers and events
        libtomlplusplus-dev  # serve --config's TOML
        onvif-tools python3-zeep iproute2  # ONVIF clients as test peers (onvif-util, zeep); ip for the discovery namespace
        curl zoneminder  # more ONVIF clients: curl's HTTP Digest, ZoneMinder's zmonvif-probe.pl (no database started)
        libavformat-dev libavcodec-dev  # serve reads a stream's size, frame rate and H264 profile to advertise them
        ffmpeg)  # a test stream made and served for that reading
win32=(mingw-w64 g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386)
fuzz=(clang-14 libclang-rt-14-dev libfuzzer-14-dev)
browser=(chromium chromium-driver python3-selenium)
# What scripts/build-win32-deps.sh needs to build the Win32 host libraries.
win32_tools=(cmake make dpkg-dev xz-utils g++-mingw-w64-i686-posix binutils-mingw-w64-i686
             libz-mingw-w64-dev libcli11-dev libboost-dev)

wanted=()
for group in "$@"; do
    case "$group" in
        native) wanted+=("${native[@]}") ;;
        win32)  wanted+=("${win32[@]}") ;;
        fuzz)   wanted+=("${fuzz[@]}") ;;
        browser) wanted+=("${browser[@]}") ;;
        win32-tools) wanted+=("${win32_tools[@]}") ;;
        *) echo "install-deps.sh: unknown group '$group' (native, win32, win32-tools, fuzz, browser)" >&2; exit 2 ;;
    esac
done

missing=()
for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$' \
        || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "install-deps.sh: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
fi

echo "install-deps.sh: installing ${missing[*]}"
for pkg in "${missing[@]}"; do
    if [[ "$pkg" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${as_root[@]}" dpkg --add-architecture i386
    fi
done
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
