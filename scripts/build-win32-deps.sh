#!/usr/bin/env bash
# Builds the libraries ptzhost.exe needs for 32-bit Windows from Debian's own
# source packages, with the project's mingw-w64 toolchain, into one prefix:
#   build/deps/i686-w64-mingw32   static pugixml and libpng (with mingw zlib),
#                                 their headers and CMake packages, and the
#                                 header-only CLI11 and Boost beside them.
# Debian ships no mingw build of pugixml or libpng, so their sources come from
# `apt-get source` (signed by the archive like any package); nothing
# third-party is kept in the repository.
# Idempotent: when the stamp names what is wanted, a run does nothing.
# Rebuild from nothing with: rm -rf build/deps
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$self")/.."
root=$PWD
deps=$root/build/deps
prefix=$deps/i686-w64-mingw32
stamp=$prefix/pddll-win32-deps.stamp
toolchain=$root/cmake/i686-w64-mingw32.cmake
sources=(pugixml libpng1.6)

# What the build depends on besides the source packages: this recipe, the
# toolchain, and the zlib it links against.
recipe() {
    echo "recipe $(cat "$self" "$toolchain" | sha256sum | cut -c1-16)"
    echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev 2>/dev/null || echo none)"
}

up_to_date() {
    [ -f "$stamp" ] && [ -e "$prefix/include/boost/version.hpp" ] && [ -e "$prefix/include/CLI/CLI.hpp" ] \
        && [ "$(head -n 2 "$stamp")" = "$(recipe)" ]
}
if up_to_date; then exit 0; fi

scripts/install-deps.sh win32-tools

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "build-win32-deps.sh: need root or sudo to configure apt" >&2; exit 1; }
    as_root=(sudo)
fi

# A deb-src entry beside the binary ones, once, so that apt-get source works.
# Written as a separate file (from the system's own entries, so that the same
# mirrors and keys serve it): the Debian file itself is left untouched.
has_deb_src() {
    grep -qsE '^[[:space:]]*(Types:.*[[:space:]]deb-src([[:space:]]|$)|Types:[[:space:]]*deb-src|deb-src[[:space:]])' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
if ! has_deb_src; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            | "${as_root[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    elif grep -qsE '^deb[[:space:]]' /etc/apt/sources.list; then
        sed -nE 's/^deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list \
            | "${as_root[@]}" tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    else
        echo "build-win32-deps.sh: no Debian apt entry found to add a deb-src entry for" >&2
        exit 1
    fi
fi
if ! apt-cache showsrc --only-source pugixml 2>/dev/null | grep -q '^Package: pugixml$'; then
    echo "build-win32-deps.sh: reading apt's source indexes"
    "${as_root[@]}" apt-get update -qq
fi

# From nothing every time something changed: no stale file survives.
rm -rf "$prefix" "$deps/src" "$deps/build" "$deps/logs"
mkdir -p "$prefix/include" "$deps/src" "$deps/build" "$deps/logs"

# Runs a step quietly into a log; on failure shows the end of that log.
logged() {
    local log=$deps/logs/$1.log; shift
    "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "build-win32-deps.sh: failed, see $log" >&2; exit 1; }
}

# Fetches the newest source of a package that the archive serves into
# build/deps/src/PACKAGE. A mirror may list a version it cannot serve (yet):
# then the next older one is taken, with a warning, and the stamp names it.
versions=()
declare -A tree_of
fetch() {
    local package=$1 dir=$deps/src/$1 version newest=""
    echo "build-win32-deps.sh: fetching the Debian source of $package"
    for version in $(apt-cache showsrc --only-source "$package" | sed -n 's/^Version: //p' | sort -urV); do
        newest=${newest:-$version}
        rm -rf "$dir" && mkdir -p "$dir"
        if (cd "$dir" && apt-get source -qq --only-source "$package=$version" >>"$deps/logs/$package.log" 2>&1); then
            [ "$version" = "$newest" ] \
                || echo "build-win32-deps.sh: warning: $package $newest could not be fetched; building $version" >&2
            tree_of[$package]=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)
            versions+=("$package $version")
            return 0
        fi
    done
    tail -n 20 "$deps/logs/$package.log" >&2
    echo "build-win32-deps.sh: cannot fetch the source of $package" >&2
    exit 1
}
for package in "${sources[@]}"; do fetch "$package"; done

# The toolchain's own settings, a static release build, installed into $prefix.
build() {
    local name=$1 tree=$2; shift 2
    echo "build-win32-deps.sh: building $name"
    logged "$name" cmake -S "$tree" -B "$deps/build/$name" -G "Unix Makefiles" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
        -DBUILD_SHARED_LIBS=OFF "$@"
    logged "$name" cmake --build "$deps/build/$name" -j "$(nproc)"
    logged "$name" cmake --install "$deps/build/$name"
}
build pugixml "${tree_of[pugixml]}" -DPUGIXML_BUILD_TESTS=OFF
build libpng "${tree_of[libpng1.6]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DZLIB_USE_STATIC_LIBS=ON

# Header-only libraries: Debian's own headers, linked in (they are the same
# for every target). CLI11's CMake package is copied, so that it finds its
# headers relative to this prefix.
ln -sfn /usr/include/CLI "$prefix/include/CLI"
ln -sfn /usr/include/boost "$prefix/include/boost"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/CLI11 "$prefix/share/cmake/"

{
    recipe
    printf '%s\n' "${versions[@]}"
    echo "cli11 $(dpkg-query -W -f='${Version}' libcli11-dev)"
    echo "boost $(dpkg-query -W -f='${Version}' libboost-dev)"
} >"$stamp.new"
mv "$stamp.new" "$stamp"
echo "build-win32-deps.sh: done: $prefix"
sed 's/^/  /' "$stamp"
