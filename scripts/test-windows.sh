#!/usr/bin/env bash
# Cross-builds the layers that have a Windows side and runs their tests under Wine, in a Wine
# prefix of its own that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-windows.sh
JOBS=${JOBS:-2}
WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine)
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tavik-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all
WINESERVER=$(dirname "$(readlink -f "$WINE")")/wineserver
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver || echo true)
cleanup() {
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$JOBS"
# The program is copied onto a server as it is: it may need no DLL beyond those Windows has.
EXE=build-windows/TavikBackupCopy.exe
foreign=$(x86_64-w64-mingw32-objdump -p "$EXE" | sed -n 's/^[[:space:]]*DLL Name: //p' |
  grep -viE '^(kernel32|user32|advapi32|shell32|ole32|oleaut32|ws2_32|bcrypt|crypt32|secur32|winhttp|msvcrt|ntdll|shlwapi|version|rpcrt4)\.dll$' || true)
if [ -n "$foreign" ]; then
  echo "test-windows: $EXE needs DLLs that Windows does not have: $foreign" >&2
  exit 1
fi
# One Wine server for every test program, and the prefix made before them: its first start takes
# most of a minute, which the tests' own time limits must not pay for.
"$WINESERVER" -p 2>/dev/null || true
"$WINE" wineboot --init >/dev/null 2>&1 || true
ctest --preset windows -j "$JOBS"
bash scripts/test-installer.sh
