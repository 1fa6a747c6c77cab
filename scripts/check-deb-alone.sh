#!/usr/bin/env bash
# Checks the .deb on a clean Debian 12 with nothing else of the project: a
# fresh bookworm root (debootstrap, cached as a pristine tarball and restored
# for every run; chroot, /proc mounted), the package installed there with
# `apt install ./pddll_*.deb`, which must bring what an author builds and
# checks with (its Recommends). Then as an unprivileged user: `ptzhost new`
# a driver, its .so and its 32-bit DLL built as ptzhost new says (the
# package's CMake files and toolchain file), `ptzhost check` of the .so, and
# of the DLL first without wine32 (it must name wine32:i386), then, wine32
# installed as it says, under Wine: every check PASS.
#
# Usage (root, on Debian 12): scripts/check-deb-alone.sh [--deb FILE]
#   Without --deb it takes build/native/packages/pddll_*_amd64.deb, and builds
#   it first when there is none: the win32 preset before the native one (the
#   package carries the win32 build's ptzhost-driver.exe), then cpack.
#   build/deb-alone/ keeps the pristine root (bookworm.tar) and the Debian
#   packages downloaded (archives/); remove it to start from nothing.
# Exit status: 0 every step passed, 1 a step failed (named), 77 Debian's
# mirror is unreachable (at the start, or when a download failed: no finding).
set -euo pipefail
cd "$(dirname "$0")/.."

mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
deb=""
while [ $# -gt 0 ]; do
    case "$1" in
        --deb) [ $# -ge 2 ] || { echo "check-deb-alone.sh: --deb needs a file" >&2; exit 2; }
               deb=$2; shift 2 ;;
        *) echo "check-deb-alone.sh: unknown argument '$1' (--deb FILE)" >&2; exit 2 ;;
    esac
done

fail() { echo "check-deb-alone.sh: FAILED: $*" >&2; exit 1; }
step() { echo "==> $* ($(( SECONDS - started )) s)"; }
started=$SECONDS

[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap and chroot need it)"

# The mirror first: without it no root can be made nor any package installed.
reachable() { curl -fsS --max-time 20 -o /dev/null "$mirror/dists/bookworm/InRelease"; }
skip() { echo "check-deb-alone.sh: SKIPPED: $mirror is unreachable, so $1" >&2; exit 77; }
# A step that downloads: a failure while the mirror has gone is a skip, not a finding.
fail_online() { reachable || skip "the run stopped at: $*"; fail "$*"; }
reachable || skip "no clean root can be made"

command -v debootstrap >/dev/null || {
    step "installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
}

work=$(pwd -P)/build/deb-alone  # (as /proc shows a chrooted process's root)
root=$work/root
pristine=$work/bookworm.tar
archives=$work/archives   # Debian's packages, downloaded once (never the project's)
mkdir -p "$work" "$archives/partial"

# Everything mounted under the root, and every process still running in it,
# goes on any exit.
mounted=()
passed=0
cleanup() {
    local status=$? pid
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
        [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -KILL "$pid" 2>/dev/null || true
    done
    local i
    for (( i=${#mounted[@]}-1; i>=0; i-- )); do
        umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
    done
    mounted=()
    # After a pass only the caches stay; after a failure the root too, for a look inside.
    if [ "$passed" = 1 ] && ! grep -F " $root/" /proc/mounts >/dev/null; then rm -rf "$root"; fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Left mounted by a run (or debootstrap) killed outright: nothing may be removed through a mount.
for point in $(awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r); do
    umount "$point" 2>/dev/null || umount -l "$point"
done

if [ ! -f "$pristine" ]; then
    step "making the pristine bookworm root (debootstrap, once)"
    rm -rf "$work/making"
    debootstrap --variant=minbase --arch=amd64 bookworm "$work/making" "$mirror" > "$work/debootstrap.log" 2>&1 \
        || fail_online "debootstrap (see $work/debootstrap.log)"
    cat > "$work/making/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
    rm -rf "$work/making/var/cache/apt/archives/"*.deb "$work/making/var/lib/apt/lists/"*
    tar --numeric-owner -C "$work/making" -cpf "$pristine.part" .
    mv "$pristine.part" "$pristine"
    rm -rf "$work/making"
fi

if [ -z "$deb" ]; then
    deb=$(ls build/native/packages/pddll_*_amd64.deb 2>/dev/null | head -n 1 || true)
    if [ -z "$deb" ]; then
        step "building the package: win32 (for ptzhost-driver.exe), native, cpack"
        scripts/install-deps.sh native win32
        scripts/build-win32-deps.sh
        cmake --preset win32 >/dev/null && cmake --build --preset win32 -j "$(nproc)" >/dev/null
        cmake --preset native >/dev/null && cmake --build --preset native -j "$(nproc)" >/dev/null
        (cd build/native && cpack >/dev/null)
        deb=$(ls build/native/packages/pddll_*_amd64.deb | head -n 1)
    fi
fi
[ -f "$deb" ] || fail "no package at '$deb'"
deb=$(realpath "$deb")
dpkg-deb -c "$deb" | grep '/usr/share/pddll/win32/ptzhost-driver.exe$' >/dev/null \
    || fail "$deb carries no ptzhost-driver.exe: build the win32 preset, then the native one, then cpack again"
echo "package: $deb"

step "restoring the clean root"
rm -rf "$root"
mkdir -p "$root"
tar --numeric-owner -C "$root" -xpf "$pristine"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# apt (the program) removes what it downloaded unless told to keep it.
echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' > "$root/etc/apt/apt.conf.d/90keep-downloads"
mkdir -p "$root/packages"
cp "$deb" "$root/packages/"

mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mkdir -p "$root/dev/shm"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm" && mounted+=("$root/dev/shm")
mount --bind "$archives" "$root/var/cache/apt/archives" && mounted+=("$root/var/cache/apt/archives")

inside() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
                  DEBIAN_FRONTEND=noninteractive "$@"; }

inside apt-get update -qq || fail_online "apt-get update in the clean root"
step "installing the package with apt, as an author does: apt install ./$(basename "$deb")"
inside apt install -y -q "/packages/$(basename "$deb")" > "$work/install.log" 2>&1 \
    || { tail -n 30 "$work/install.log" >&2; fail_online "apt install of the package (see $work/install.log)"; }
rm -f "$archives"/pddll_*.deb  # (the cache holds Debian's packages only)
installed() { inside dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep 'install ok installed' >/dev/null; }
# What an author's project is built and checked with comes with the package
# (its Recommends), but wine32: an i386 package, which apt skips until i386
# is one of the machine's architectures.
for pkg in cmake make g++ g++-mingw-w64-i686-posix wine wine64; do
    installed "$pkg" || fail "apt install of the package did not bring $pkg (see $work/install.log)"
done
! installed wine32:i386 || fail "wine32 was installed without the i386 architecture"
echo "the package brought cmake, make, g++, g++-mingw-w64-i686-posix, wine and wine64" \
     "($(inside dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed') packages in the root)"

inside useradd --create-home --shell /bin/bash author
: > "$work/author.log"
# The author's steps, passed on standard input (so nothing of this tree but
# the .deb is in the root) after these functions.
author_functions=$(cat <<'FUNCTIONS'
set -euo pipefail
export HOME=/home/author
cd "$HOME"
fail() { echo "FAILED: $*"; exit 1; }
# check FILE [CHECK...]: ptzhost check, every check PASS but the CHECKs
# named, which may be SKIPped as not applying (the Windows checks of a .so).
check() {
    local file=$1 out status=0 line name
    shift
    out=$(ptzhost check "$file" --timeout 60 2>&1) || status=$?
    echo "$out"
    [ "$status" -eq 0 ] || fail "ptzhost check $file exited $status"
    while read -r line; do
        case "$line" in
            "PASS "*) ;;
            "SKIP "*)
                name=$(echo "$line" | awk '{ print $2 }')
                [[ " $* " == *" $name "* && "$line" == *"does not apply"* ]] \
                    || fail "ptzhost check $file skipped $name" ;;
            "FAIL "* | "WARN "*) fail "ptzhost check $file: $line" ;;
        esac
    done <<< "$out"
    echo "$out" | grep -E '^PASS ' >/dev/null || fail "ptzhost check $file reported no check"
    echo "$out" | grep -E '^[0-9]+ checks: [0-9]+ passed, 0 failed, 0 warned' >/dev/null \
        || fail "ptzhost check $file: no summary of 0 failed, 0 warned"
}
toolchain=/usr/share/pddll/cmake/i686-w64-mingw32.cmake
dll=mycam/build-win32/mycam.dll
FUNCTIONS
)
as_author() {
    { echo "$author_functions"; cat; } \
        | chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 /usr/sbin/runuser -u author -- /bin/bash -s 2>&1 \
        | tee -a "$work/author.log"
    return "${PIPESTATUS[1]}"
}

step "as an unprivileged user: ptzhost new, the .so and the DLL built as ptzhost says, the .so checked"
as_author <<'AUTHOR' || fail "the author's steps (see $work/author.log)"
echo "ptzhost: $(command -v ptzhost), $(ptzhost --version)"
new=$(ptzhost new mycam --models "MC-1,MC-2") || fail "ptzhost new"
echo "$new"
# What it tells an author to run, with the package's own paths; run as told.
[ -f "$toolchain" ] || fail "the package has no $toolchain"
native_steps="cmake -S mycam -B mycam/build && cmake --build mycam/build && ctest --test-dir mycam/build"
dll_steps="cmake -S mycam -B mycam/build-win32 -DCMAKE_TOOLCHAIN_FILE=$toolchain && cmake --build mycam/build-win32 && ctest --test-dir mycam/build-win32"
grep -Fx "Next: $native_steps" <<< "$new" >/dev/null || fail "ptzhost new does not say: Next: $native_steps"
grep -Fx "The DLL: $dll_steps" <<< "$new" >/dev/null || fail "ptzhost new does not say: The DLL: $dll_steps"

cmake -S mycam -B mycam/build >/dev/null || fail "configuring the .so"
cmake --build mycam/build >/dev/null || fail "building the .so"
ctest --test-dir mycam/build --output-on-failure | tail -n 3 || fail "the project's own ctest (.so)"
check mycam/build/libmycam.so win32-image calling-convention

cmake -S mycam -B mycam/build-win32 -DCMAKE_TOOLCHAIN_FILE=$toolchain >/dev/null || fail "configuring the DLL"
cmake --build mycam/build-win32 >/dev/null || fail "building the DLL"
[ -f "$dll" ] || fail "no $dll"
# Without wine32 the DLL's check cannot run, and says what to install.
status=0
out=$(ptzhost check "$dll" 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "ptzhost check of the DLL passed without wine32"
grep -F "this Wine has none (Debian: dpkg --add-architecture i386 && apt-get update && apt-get install wine32:i386)" \
    <<< "$out" >/dev/null || { echo "$out"; fail "ptzhost check of the DLL without wine32 does not name wine32:i386"; }
echo "without wine32: $(grep -m 1 'wine32' <<< "$out")"
AUTHOR

step "as root, what ptzhost said: dpkg --add-architecture i386 && apt-get update && apt-get install wine32:i386"
inside dpkg --add-architecture i386
inside apt-get update -qq || fail_online "apt-get update with i386"
inside apt-get install -y -q wine32:i386 >> "$work/install.log" 2>&1 \
    || { tail -n 30 "$work/install.log" >&2; fail_online "apt-get install wine32:i386 (see $work/install.log)"; }

step "as the unprivileged user: the DLL checked under Wine"
as_author <<'AUTHOR' || fail "the author's steps (see $work/author.log)"
ctest --test-dir mycam/build-win32 --output-on-failure | tail -n 3 || fail "the project's own ctest (DLL)"
check "$dll"
AUTHOR
grep 'PASS  calling-convention' "$work/author.log" >/dev/null || fail "the DLL's check ran no calling-convention check"

passed=1
step "PASSED: the .deb alone on a clean bookworm: ptzhost new's driver built and checked as a .so and as a DLL under Wine"
