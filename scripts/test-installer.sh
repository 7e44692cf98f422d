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
TASK_NAMES=(tavik-backup tavik-precheck tavik-verify)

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
# Each task as its XML beside the program says, and as Task Scheduler stored it: Wine keeps only
# the description and the settings of what it registers, so the rest is read from the XML.
python3 - "$HOME_DIR/Tasks" "$TASKS" <<'PY' || fail "the scheduled tasks are not as the Linux timers"
import sys, xml.etree.ElementTree as ET
from pathlib import Path

NS = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
PROGRAM = r"C:\Program Files\TavikBackupCopy\TavikBackupCopy.exe"
WORKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday"]
# name: arguments, first start, schedule, days (none: every day), time limit, missed start made up
TASKS = {
    "tavik-backup": ("-h", "2024-01-01T01:30:00", "ScheduleByDay", None, "PT12H", "true"),
    "tavik-precheck": ("-P", "2024-01-01T17:00:00", "ScheduleByWeek", WORKDAYS, "PT15M", "false"),
    "tavik-verify": ("--verify", "2024-01-07T10:00:00", "ScheduleByWeek", ["Sunday"], "PT12H", "true"),
}

def read(path):
    data = Path(path).read_bytes()
    text = data.decode("utf-16") if data[:2] in (b"\xff\xfe", b"\xfe\xff") else data.decode("utf-8-sig")
    return data, ET.fromstring(text.split("?>", 1)[-1] if text.lstrip().startswith("<?xml") else text)

def value(root, path):
    node = root.find("/".join(NS + step for step in path.split("/")))
    return None if node is None else (node.text or "").strip()

problems = []
for name, (arguments, start, schedule, days, limit, catch_up) in TASKS.items():
    data, task = read(Path(sys.argv[1]) / (name + ".xml"))
    if data[:2] != b"\xff\xfe":
        problems.append(f"{name}: not UTF-16 with its byte-order mark")
    trigger = task.find(f"{NS}Triggers/{NS}CalendarTrigger")
    order = [child.tag[len(NS):] for child in trigger] if trigger is not None else []
    want = {
        "Actions/Exec/Command": PROGRAM,
        "Actions/Exec/Arguments": arguments,
        "Principals/Principal/UserId": "S-1-5-18",
        "Principals/Principal/RunLevel": "HighestAvailable",
        "Settings/ExecutionTimeLimit": limit,
        "Settings/StartWhenAvailable": catch_up,
        "Settings/Enabled": "true",
    }
    for path, expected in want.items():
        if value(task, path) != expected:
            problems.append(f"{name}: {path} is {value(task, path)!r}, not {expected!r}")
    if order != ["StartBoundary", "Enabled", schedule]:
        problems.append(f"{name}: the trigger holds {order}, not StartBoundary, Enabled, {schedule}")
    elif value(trigger, "StartBoundary") != start:
        problems.append(f"{name}: starts {value(trigger, 'StartBoundary')}, not {start}")
    elif days is None and value(trigger, "ScheduleByDay/DaysInterval") != "1":
        problems.append(f"{name}: not every day")
    elif days is not None:
        got = [d.tag[len(NS):] for d in trigger.find(f"{NS}{schedule}/{NS}DaysOfWeek")]
        if got != days or value(trigger, f"{schedule}/WeeksInterval") != "1":
            problems.append(f"{name}: runs on {got}, not every week on {days}")
    stored = Path(sys.argv[2]) / name
    if not stored.is_file():
        problems.append(f"{name}: not registered (no {stored})")
        continue
    _, kept = read(stored)
    for path in ("RegistrationInfo/Description", "Settings/ExecutionTimeLimit", "Settings/StartWhenAvailable"):
        if value(kept, path) != value(task, path):
            problems.append(f"{name}: registered with {path} {value(kept, path)!r}, the XML says {value(task, path)!r}")
for problem in problems:
    print(problem, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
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
for name in "${TASK_NAMES[@]}"; do
  [ ! -e "$TASKS/$name" ] || fail "the uninstall left the task $name"
done
[ ! -e "$HOME_DIR/Tasks" ] || fail "the uninstall left the tasks' XML"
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
