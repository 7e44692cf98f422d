#!/usr/bin/env bash
# Makes the Windows installer and tries it under Wine, in a prefix of its own that is removed
# afterwards: a silent install (program, job file's example, settings folders, Event Log source,
# the three tasks), the installed program run, then a silent uninstall that must take the tasks
# and the program and leave the settings, the log and the history.
#   scripts/test-installer.sh [PROGRAM.exe]   default build-windows/TavikBackupCopy.exe
set -euo pipefail
cd "$(dirname "$0")/.."
START=$SECONDS
SETUP=$(bash scripts/package-windows.sh "$@" | tail -n 1)
VERSION=$(basename "$SETUP" | sed 's/^TavikBackupCopy-\(.*\)-setup\.exe$/\1/')

WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine)
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tavik-setup.XXXXXX")
export WINEPREFIX WINEDEBUG=-all
WINESERVER=$(dirname "$(readlink -f "$WINE")")/wineserver
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)
cleanup() {
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

FAILURES=0
fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}
# Each Wine step is bounded: a dialog that waits for a click would otherwise hang the test.
wine() { timeout 120 "$WINE" "$@"; }
# Every process of the prefix ended, the registry written out: what an uninstaller started from
# its copy in the temporary folder needs before its work can be looked at.
settle() { timeout 120 "$WINESERVER" -w || fail "Wine's processes did not end within 2 minutes"; }

C="$WINEPREFIX/drive_c"
HOME_DIR="$C/Program Files/TavikBackupCopy"
SETTINGS="$C/ProgramData/Tavik"
LOGS="$C/ProgramData/qorv/TavikShadowCopy"
TASKS="$C/windows/system32/tasks"
EVENT_KEY='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\TavikBackupCopy'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TavikBackupCopy'
# task name, what its description says, its time limit, whether a missed start is made up
TASK_TABLE=(
  "tavik-backup|Nightly Tavik backup copy|PT12H|true"
  "tavik-precheck|Afternoon check|PT15M|false"
  "tavik-verify|Weekly read-back|PT12H|true"
)
task_text() { iconv -f UTF-8 -t UTF-8 "$TASKS/$1" 2>/dev/null || iconv -f UTF-16 -t UTF-8 "$TASKS/$1"; }

# The message file shows an event's text alone for the ids the program reports (error 1, warning
# 2, information 3): the table its DLL is made of, read as the Event Log reads it.
python3 - "$(dirname "$SETUP")/installer/MSG00409.bin" <<'PY' || fail "the Event Log's message table is wrong"
import struct, sys
data = open(sys.argv[1], "rb").read()
texts = {}
for block in range(struct.unpack_from("<I", data)[0]):
    low, high, offset = struct.unpack_from("<III", data, 4 + 12 * block)
    for event in range(low, high + 1):
        length, unicode = struct.unpack_from("<HH", data, offset)
        raw = data[offset + 4:offset + length]
        texts[event] = raw.decode("utf-16-le" if unicode & 1 else "cp1252").rstrip("\0").rstrip()
        offset += length
if texts != {1: "%1", 2: "%1", 3: "%1"}:
    sys.exit(f"messages by id: {texts}")
PY

# The prefix made, and its services stopped, before the installer: the task scheduler's service
# does not start while the first start is still setting the prefix up.
wine wineboot --init >/dev/null 2>&1 || true
settle

rc=0
wine "$SETUP" /S || rc=$?
settle
[ "$rc" -eq 0 ] || fail "the silent install exited $rc"
for f in TavikBackupCopy.exe TavikBackupCopyEvents.dll TavikBackupCopy.example.ini TavikBackupCopy.ini Uninstall.exe; do
  [ -f "$HOME_DIR/$f" ] || fail "the install left no $f in Program Files\\TavikBackupCopy"
done
grep -q $'^\\[Main\\]\r$' "$HOME_DIR/TavikBackupCopy.ini" 2>/dev/null ||
  fail "the job file is not the example with Windows' line ends"
for d in "$SETTINGS" "$LOGS"; do
  [ -d "$d" ] || fail "the install made no ${d#"$C/"}"
done
for row in "${TASK_TABLE[@]}"; do
  IFS='|' read -r name description limit catchup <<<"$row"
  if [ ! -f "$TASKS/$name" ]; then
    fail "the task $name was not registered (no $TASKS/$name)"
    continue
  fi
  text=$(task_text "$name")
  for want in "<Description>$description" "<ExecutionTimeLimit>$limit<" "<StartWhenAvailable>$catchup<"; do
    grep -qF "$want" <<<"$text" || fail "the task $name holds no $want"
  done
done
events=$(wine reg query "$EVENT_KEY" /v EventMessageFile 2>/dev/null | tr -d '\r' || true)
grep -qF 'C:\Program Files\TavikBackupCopy\TavikBackupCopyEvents.dll' <<<"$events" ||
  fail "the Event Log source names no message file: $events"
wine reg query "$UNINSTALL_KEY" /v UninstallString >/dev/null 2>&1 ||
  fail "the program is not in Add/Remove Programs"

PROGRAM='C:\Program Files\TavikBackupCopy\TavikBackupCopy.exe'
rc=0
wine "$PROGRAM" --help >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the installed program's --help exited $rc"
said=$(wine "$PROGRAM" --version 2>/dev/null | tr -d '\r' || true)
[ "$said" = "TavikBackupCopy $VERSION" ] || fail "the installed program says \"$said\", the installer $VERSION"

# The installed program finds its job file beside it and keeps its settings, history and log
# in the folders the installer made; what it writes there, and the administrator's job file,
# must survive an update and the uninstall. The job's disk (E:) is not in, so the run fails
# (status 1) after writing its log and its history entry.
printf '[Main]\r\nIDPath=E:\\Tavik\r\n' >"$HOME_DIR/TavikBackupCopy.ini"
wine "$PROGRAM" --set SiteID=S01 >/dev/null 2>&1 || fail "the installed program's --set failed"
rc=0
wine "$PROGRAM" -h >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "the installed program's -h without its disk exited $rc, not 1"
settle
KEEP=("$SETTINGS/TavikBackup.ini" "$SETTINGS/TavikHistory.db" "$HOME_DIR/TavikBackupCopy.ini")
LOG=$(compgen -G "$LOGS/TavikBackupCopy.exe-Log-*.log" | head -n 1 || true)
if [ -n "$LOG" ]; then KEEP+=("$LOG"); else fail "the run wrote no log in ${LOGS#"$C/"}"; fi
for f in "${KEEP[@]}"; do
  [ -f "$f" ] || fail "the installed program wrote no ${f#"$C/"}"
done
grep -q '^SiteID=S01' "$SETTINGS/TavikBackup.ini" 2>/dev/null || fail "--set did not write the settings folder's file"

# An update (the same installer again) keeps them too, and the job file as it was edited.
rc=0
wine "$SETUP" /S || rc=$?
settle
[ "$rc" -eq 0 ] || fail "the silent update exited $rc"
grep -q '^IDPath=E:' "$HOME_DIR/TavikBackupCopy.ini" 2>/dev/null || fail "the update replaced the job file"
[ -f "$SETTINGS/TavikBackup.ini" ] || fail "the update removed the notification settings"

# Started as Add/Remove Programs starts it: the uninstaller copies itself to the temporary folder
# and returns, and the copy does the work.
rc=0
wine "C:\\Program Files\\TavikBackupCopy\\Uninstall.exe" /S || rc=$?
settle
[ "$rc" -eq 0 ] || fail "the silent uninstall exited $rc"
for f in TavikBackupCopy.exe TavikBackupCopyEvents.dll TavikBackupCopy.example.ini Uninstall.exe; do
  [ ! -e "$HOME_DIR/$f" ] || fail "the uninstall left $f"
done
for row in "${TASK_TABLE[@]}"; do
  name=${row%%|*}
  [ ! -e "$TASKS/$name" ] || fail "the uninstall left the task $name"
done
wine reg query "$EVENT_KEY" >/dev/null 2>&1 && fail "the uninstall left the Event Log source"
wine reg query "$UNINSTALL_KEY" >/dev/null 2>&1 && fail "the uninstall left the Add/Remove Programs entry"
for f in "${KEEP[@]}"; do
  [ -f "$f" ] || fail "the uninstall removed ${f#"$C/"}"
done
grep -q '^IDPath=E:' "$HOME_DIR/TavikBackupCopy.ini" 2>/dev/null || fail "the uninstall changed the job file"
settle

if [ "$FAILURES" -ne 0 ]; then
  echo "installer test: $FAILURES failure(s)" >&2
  exit 1
fi
echo "installer test: install and uninstall under Wine passed in $((SECONDS - START)) s"
