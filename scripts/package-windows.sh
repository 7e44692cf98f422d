#!/usr/bin/env bash
# Makes the Windows installer TavikBackupCopy-<version>-setup.exe from a built program: the program
# stripped of its debugging symbols, the Event Log's message file (a DLL of resources only), the
# job file's example with Windows' line ends, then makensis. Prints the installer's path as its last line.
#   scripts/package-windows.sh [PROGRAM.exe]   default build-windows/TavikBackupCopy.exe
#   PKG_OUT_DIR  where the installer goes (default: the program's folder)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PROGRAM="$(realpath -m "${1:-$ROOT/build-windows/TavikBackupCopy.exe}")"
if [ ! -f "$PROGRAM" ]; then
  echo "No program at $PROGRAM: build it first (cmake --preset windows && cmake --build --preset windows)" >&2
  exit 1
fi
for tool in makensis x86_64-w64-mingw32-strip x86_64-w64-mingw32-windmc x86_64-w64-mingw32-windres x86_64-w64-mingw32-ld; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup-windows.sh" >&2; exit 1; }
done
OUT="$(realpath -m "${PKG_OUT_DIR:-$(dirname "$PROGRAM")}")"
VERSION="$(sed -n 's/^project(TavikBackupCopy VERSION \([0-9][0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
[ -n "$VERSION" ] || { echo "No version in the project() line of CMakeLists.txt" >&2; exit 1; }
SRC="$ROOT/packaging/windows"
WORK="$OUT/installer"
rm -rf "$WORK"
mkdir -p "$WORK"

x86_64-w64-mingw32-strip -o "$WORK/TavikBackupCopy.exe" "$PROGRAM"
x86_64-w64-mingw32-windmc -h "$WORK" -r "$WORK" "$SRC/TavikBackupCopyEvents.mc"
x86_64-w64-mingw32-windres -I "$WORK" -O coff -o "$WORK/events.o" "$WORK/TavikBackupCopyEvents.rc"
# Only read for its texts, never run: no entry point and no imports.
x86_64-w64-mingw32-ld -shared -s -e 0 --no-insert-timestamp -o "$WORK/TavikBackupCopyEvents.dll" "$WORK/events.o"
sed 's/\r*$/\r/' "$SRC/TavikBackupCopy.ini" >"$WORK/TavikBackupCopy.ini"

SETUP="$OUT/TavikBackupCopy-$VERSION-setup.exe"
makensis -V2 -WX -NOCD -DVERSION="$VERSION" -DPROGRAM="$WORK/TavikBackupCopy.exe" -DEVENTS="$WORK/TavikBackupCopyEvents.dll" \
  -DJOB_EXAMPLE="$WORK/TavikBackupCopy.ini" -DOUTFILE="$SETUP" "$SRC/TavikBackupCopy.nsi" >&2
echo "$SETUP"
