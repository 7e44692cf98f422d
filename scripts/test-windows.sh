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
# The program is copied onto a server as it is: it may need no DLL beyond those Windows has, and
# it runs as SYSTEM from a folder someone may once have written to. The loader looks for a DLL
# beside the program first unless it is one of Windows' KnownDLLs, so the ordinary import table
# names KnownDLLs alone; Windows' other DLLs are delay-loaded, from System32 only, once the
# program has said so (their delay-import descriptors are in the program's symbols).
EXE=build-windows/TavikBackupCopy.exe
KNOWN_DLLS='advapi32|clbcatq|combase|comdlg32|coml2|difxapi|gdi32|gdiplus|imagehlp|imm32|kernel32|msctf|msvcrt|normaliz|nsi|ole32|oleaut32|psapi|rpcrt4|sechost|setupapi|shcore|shell32|shlwapi|user32|wldap32|ws2_32|ntdll'
foreign=$(x86_64-w64-mingw32-objdump -p "$EXE" | sed -n 's/^[[:space:]]*DLL Name: //p' |
  grep -viE "^($KNOWN_DLLS)\.dll$" || true)
if [ -n "$foreign" ]; then
  echo "test-windows: $EXE imports DLLs that are not KnownDLLs, which the loader would look for beside it: $foreign" >&2
  exit 1
fi
delayed=$(x86_64-w64-mingw32-nm "$EXE" | sed -n 's/.* __DELAY_IMPORT_DESCRIPTOR_lib\(.*\)_delay_a$/\1/p' | sort | tr '\n' ' ')
[ "$delayed" = "bcrypt crypt32 secur32 winhttp " ] ||
  { echo "test-windows: $EXE delay-loads \"$delayed\", not bcrypt, crypt32, secur32 and winhttp" >&2; exit 1; }
# One Wine server for every test program, and the prefix made before them: its first start takes
# most of a minute, which the tests' own time limits must not pay for.
"$WINESERVER" -p 2>/dev/null || true
"$WINE" wineboot --init >/dev/null 2>&1 || true
ctest --preset windows -j "$JOBS"

# The whole program as a scheduler starts it, under Wine: "-h" on a folder disk with its mails to a
# server on 127.0.0.1, "--verify" finding and repairing a flipped byte, "--status" from the history.
# The settings live in the throw-away prefix's own all-users folder.
fail() {
  echo "test-windows: end-to-end: $*" >&2
  exit 1
}
WS=$(mktemp -d "${TMPDIR:-/tmp}/tavik-wine-e2e.XXXXXX")
SINK_PID=""
trap 'cleanup; [ -n "$SINK_PID" ] && kill "$SINK_PID" 2>/dev/null; rm -rf "$WS"' EXIT
winpath() { printf 'Z:%s' "${1//\//\\}"; }
mkdir -p "$WS/bin" "$WS/mail" "$WS/source/vol1" "$WS/source/vol2" "$WS/disk/vol1"
cp "$EXE" "$WS/bin/TavikBackupCopy.exe"
source scripts/smtp-sink.sh
StartSmtpSink "$WS/mail" "$WS" >"$WS/smtp-why.txt" || fail "the SMTP server did not start: $(cat "$WS/smtp-why.txt")"
PORT=$SINK_PORT
# Two chains of the first volume (the newer one must be copied, last week's on the disk dropped).
day() { echo $(($(date +%s) - (8 - $1) * 86400)); }
mk() {
  head -c "$2" /dev/urandom >"$1"
  touch -d "@$3" "$1"
}
mk "$WS/source/vol1/SRV_C_VOL-b001.spf" 30000 "$(day 1)"
mk "$WS/source/vol1/SRV_C_VOL-b002.spf" 32000 "$(day 5)"
mk "$WS/source/vol1/SRV_C_VOL-b002-i001.spi" 2100 "$(day 6)"
mk "$WS/source/vol1/SRV_C_VOL-b002-i002.spi" 2200 "$(day 7)"
mk "$WS/source/vol2/SRV_D_VOL-b001.spf" 20000 "$(day 6)"
mk "$WS/source/vol2/SRV_D_VOL-b001-i001.spi" 1500 "$(day 7)"
mk "$WS/disk/vol1/SRV_C_VOL-b000.spf" 1000 "$(day 1)"
printf 'Disk1\r\n01/12/2026 02:00:00\r\n*** DO NOT DELETE UNLESS YOU WANT TO CHANGE THE DISK LABEL ***\r\n' >"$WS/disk/ID.txt"
{
  printf '[Main]\r\nSystemDiskAllowed=1\r\nMaxImageAgeHours=0\r\nIDPath=%s\r\n' "$(winpath "$WS/disk")"
  printf 'Source=%s,%s\r\n' "$(winpath "$WS/source/vol1")" "$(winpath "$WS/source/vol2")"
  printf 'Destination=%s,%s\r\n' "$(winpath "$WS/disk/vol1")" "$(winpath "$WS/disk/vol2")"
  printf 'Volume=SRV_C_VOL,SRV_D_VOL\r\n'
} >"$WS/bin/TavikBackupCopy.ini"
# The settings in the prefix's all-users folder, with Windows' line ends.
SETTINGS="$WINEPREFIX/drive_c/ProgramData/Tavik"
mkdir -p "$SETTINGS"
DemoMailSettings "$PORT" '\r\n' >"$SETTINGS/TavikBackup.ini"
program() { (cd "$WS" && timeout 300 "$WINE" "$WS/bin/TavikBackupCopy.exe" "$@"); }

set +e
program -h >"$WS/run.out" 2>"$WS/run.err"
code=$?
set -e
[ "$code" -eq 0 ] || fail "-h ended with $code: $(cat "$WS/run.err") $(cat "$WINEPREFIX"/drive_c/ProgramData/qorv/TavikShadowCopy/*.log 2>/dev/null | tr -d '\r')"
for f in vol1/SRV_C_VOL-b002.spf vol1/SRV_C_VOL-b002-i001.spi vol1/SRV_C_VOL-b002-i002.spi \
  vol2/SRV_D_VOL-b001.spf vol2/SRV_D_VOL-b001-i001.spi; do
  cmp -s "$WS/source/$f" "$WS/disk/$f" || fail "$f was not copied whole"
done
[ ! -e "$WS/disk/vol1/SRV_C_VOL-b000.spf" ] || fail "last week's chain was left on the disk"
for v in vol1 vol2; do
  (cd "$WS/disk/$v" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c rejects $v/SHA256SUMS"
done
# The completion notice and the log, each to its list.
# mailed DIR SUBJECT RECIPIENT: whether the server storing into DIR got that mail for RECIPIENT,
# waiting a moment for the first one.
mailed() {
  local eml
  for _ in $(seq 50); do
    compgen -G "$1/msg-*.eml" >/dev/null && break
    sleep 0.1
  done
  for eml in "$1"/msg-*.eml; do
    grep -q "^Subject: \[S01:Office\] $2" "$eml" && grep -qx "$3" "${eml%.eml}.env" && return 0
  done
  return 1
}
mailsgot() { grep -h '^Subject:' "$1"/msg-*.eml 2>/dev/null | tr '\n' ' '; }
mailed "$WS/mail" "Backup Completed" office@demo.example && mailed "$WS/mail" "Backup Log" admin@demo.example ||
  fail "the mails did not arrive (got: $(mailsgot "$WS/mail"))"

# One byte of a copied image flipped: the read-back finds it and copies the file again.
img="$WS/disk/vol1/SRV_C_VOL-b002-i001.spi"
/usr/bin/python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    b = f.read(1)
    f.seek(0)
    f.write(bytes([b[0] ^ 0xFF]))' "$img"
cmp -s "$img" "$WS/source/vol1/SRV_C_VOL-b002-i001.spi" && fail "the byte was not flipped"
set +e
program --verify >"$WS/verify.out" 2>&1
code=$?
set -e
[ "$code" -eq 1 ] || fail "--verify over a flipped byte ended with $code: $(cat "$WS/verify.out")"
grep -q 'SRV_C_VOL-b002-i001.spi: FAILED' "$WS/verify.out" || fail "--verify did not name the flipped file: $(cat "$WS/verify.out")"
grep -q 'File repaired from its source: .*SRV_C_VOL-b002-i001.spi' "$WS/verify.out" ||
  fail "--verify did not repair the flipped file: $(cat "$WS/verify.out")"
cmp -s "$img" "$WS/source/vol1/SRV_C_VOL-b002-i001.spi" || fail "the repaired file differs from its source"
program --verify >"$WS/verify2.out" 2>&1 || fail "--verify after the repair: $(cat "$WS/verify2.out")"

set +e
program --status >"$WS/status.out" 2>&1
code=$?
set -e
[ "$code" -eq 0 ] || fail "--status ended with $code: $(cat "$WS/status.out")"
grep -q '^Last run' "$WS/status.out" && grep -q 'Disk1' "$WS/status.out" ||
  fail "--status shows no run from the history: $(cat "$WS/status.out")"
# The next night's mails over STARTTLS, to a server whose own certificate the settings pin by its
# SHA-256 fingerprint: Windows' TLS checks it, and nothing is installed in the prefix.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$WS/tls.key" \
  -out "$WS/tls.crt" 2>/dev/null || fail "no certificate could be made for the STARTTLS server"
fingerprint=$(openssl x509 -noout -fingerprint -sha256 -in "$WS/tls.crt" | sed 's/.*=//; s/://g' | tr A-F a-f)
PLAIN_PID=$SINK_PID
mkdir -p "$WS/tlsmail"
StartSmtpSink "$WS/tlsmail" "$WS" --tls starttls --cert "$WS/tls.crt" --key "$WS/tls.key" >"$WS/smtp-why.txt" ||
  fail "the STARTTLS server did not start: $(cat "$WS/smtp-why.txt")"
trap 'cleanup; kill "$PLAIN_PID" "$SINK_PID" 2>/dev/null; rm -rf "$WS"' EXIT
DemoMailSettings "$SINK_PORT" '\r\n' SMTPSecurity=1 "SMTPFingerprint=$fingerprint" >"$SETTINGS/TavikBackup.ini"
program -h >"$WS/tlsrun.out" 2>&1 || fail "-h mailing over STARTTLS: $(cat "$WS/tlsrun.out")"
mailed "$WS/tlsmail" "Backup Completed" office@demo.example && mailed "$WS/tlsmail" "Backup Log" admin@demo.example ||
  fail "the mails over STARTTLS did not arrive (got: $(mailsgot "$WS/tlsmail"))"

# Without a switch there is no window to open: a hint and the usage status.
set +e
program >"$WS/bare.out" 2>&1
code=$?
set -e
[ "$code" -eq 2 ] && grep -q 'window is not part of this build' "$WS/bare.out" ||
  fail "a start without a switch ended with $code: $(cat "$WS/bare.out")"
echo "test-windows: end-to-end run (plain and STARTTLS mail), read-back and status under Wine passed"

# The installer, made from this program and tried in a Wine prefix of its own.
bash scripts/test-installer.sh
