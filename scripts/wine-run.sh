#!/usr/bin/env bash
# Runs a Windows program under Wine, in the Wine prefix of the build tree the
# program lies in (<build>/wineprefix), quietly.
#   wine-run.sh PROGRAM.exe [ARG...]
#   wine-run.sh --start BUILD_DIR   create the prefix once and keep a wineserver up
#   wine-run.sh --stop BUILD_DIR    stop that wineserver
set -euo pipefail
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer prompts
prefix_of() { echo "$(cd "$1" && pwd)/wineprefix"; }

case "${1:-}" in
    --start)
        export WINEPREFIX=$(prefix_of "$2")
        # Creating a prefix is slow and races when parallel first runs do it.
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            wineboot --init >/dev/null 2>&1 || true
            wineserver -w
        fi
        # The server, and the services Wine starts with the first program,
        # outlive that program: started here with no output of ours, they
        # cannot hold a test runner's pipe open.
        # (One already up for this prefix is as good: -p then fails.)
        wineserver -p </dev/null >/dev/null 2>&1 || true
        wine wineboot </dev/null >/dev/null 2>&1
        ;;
    --stop)
        export WINEPREFIX=$(prefix_of "$2")
        wineserver -k 2>/dev/null || true
        ;;
    *)
        program=$1; shift
        dir=$(dirname "$program")
        # The program lies in <build>/bin, or one folder further down.
        build=$(cd "$dir/.." && pwd)
        [ -d "$build/bin" ] || build=$(cd "$dir/../.." && pwd)
        export WINEPREFIX="$build/wineprefix"
        exec wine "$program" "$@"
        ;;
esac
