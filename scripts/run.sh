#!/usr/bin/env bash
# The main job: builds the driver and the host tool natively and for 32-bit
# Windows, then shows what the driver is and does through ptzhost (describe,
# drive, validate), and validates the production DLL too, under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh native win32
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)"
scripts/build-win32-deps.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$(nproc)"

ptzhost=build/native/bin/ptzhost
ptzdevice=build/native/bin/ptzdevice
driver=build/native/bin/libpddll.so
"$ptzhost" info "$driver"
"$ptzhost" run "$driver" goto 5 store 22 aux 7 'move -10 5 100' 'event address 9' 'event Acceleration 3'
"$ptzhost" check "$driver"
echo
echo "The production DLL, through Wine:"
"$ptzhost" check build/win32/bin/pddll.dll

cat <<EOF

The browser console for this driver, with the simulated device (Ctrl-C ends each):
  $ptzdevice --listen 127.0.0.1:4001 &
  $ptzhost serve $driver --device tcp:127.0.0.1:4001
then open the address it prints (it holds the session's token) in a browser on this machine.
EOF
