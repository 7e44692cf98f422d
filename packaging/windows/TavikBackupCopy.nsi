; The Windows installer: the program and its job file's example under Program Files (or in a folder
; given Program Files' rights), the all-users folders it keeps its settings, history and log in
; (administrators' own and open to administrators and SYSTEM only), its
; Event Log source, and the scheduled tasks that run it. Made by scripts/package-windows.sh, which
; passes the files and the version:
;   makensis -DVERSION=1.0.0 -DPROGRAM=... -DEVENTS=... -DJOB_EXAMPLE=... -DOUTFILE=... TavikBackupCopy.nsi
; Silent with /S: every part, the three tasks included.

Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include Sections.nsh

!macro Required SYMBOL
  !ifndef ${SYMBOL}
    !error "makensis needs -D${SYMBOL}=... (scripts/package-windows.sh passes them all)"
  !endif
!macroend
!insertmacro Required VERSION
!insertmacro Required PROGRAM
!insertmacro Required EVENTS
!insertmacro Required JOB_EXAMPLE
!insertmacro Required OUTFILE

!define NAME "TavikBackupCopy"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"
!define EVENT_SOURCE_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\${NAME}"
; Named as the Linux timers are, so one site's notes serve both systems.
!define TASK_BACKUP "tavik-backup"
!define TASK_PRECHECK "tavik-precheck"
!define TASK_VERIFY "tavik-verify"
; Well-known SIDs, so the rights hold on a Windows of any language.
!define SID_ADMINISTRATORS "*S-1-5-32-544"
!define SID_SYSTEM "*S-1-5-18"
!define SID_USERS "*S-1-5-32-545"
; What the nightly task may trust: Administrators and SYSTEM change it, and nobody else.
!define ADMIN_GRANTS "${SID_ADMINISTRATORS}:(OI)(CI)F ${SID_SYSTEM}:(OI)(CI)F"
; The program's folder as Program Files is: the others may read and run what is in it.
!define PROGRAM_GRANTS "${ADMIN_GRANTS} ${SID_USERS}:(OI)(CI)RX"

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${NAME}"
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${NAME} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2025 TavikBackupCopy developers"

!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var Xml      ; the task's XML file being written
Var Program  ; the program's path as the task's XML holds it

; Runs a system tool, logs what it says and fails the install when it fails: a task that is not
; registered or a folder left open to every user must not pass for a finished install.
!macro RunOrAbort WHAT COMMAND
  nsExec::ExecToLog '${COMMAND}'
  Pop $0
  ${If} $0 != 0
    DetailPrint "${WHAT} failed ($0)"
    SetErrors
    MessageBox MB_ICONSTOP|MB_OK "${WHAT} failed ($0); see the details." /SD IDOK
    Abort "${WHAT} failed"
  ${EndIf}
!macroend

; FOLDER ends up owned by Administrators with exactly the rights GRANTS, whoever made it first
; and whatever they granted there: a folder a user made before the install would otherwise stay
; theirs, and an owner may always change the rights back. The owner is set first; /reset then
; drops every right given by hand, leaving only what is inherited, and the inherited ones go with
; /inheritance:r as the grants are made. With TREE "/T", what the folder holds is taken too:
; owned by Administrators and with only what the folder hands down, made in the moment between
; the reset and the grants (the all-users folder lets Users add to a folder below it) or not.
!macro OwnFolder FOLDER GRANTS TREE
  CreateDirectory "${FOLDER}"
  !insertmacro RunOrAbort "Giving ${FOLDER} to Administrators" \
    '"$SYSDIR\icacls.exe" "${FOLDER}" /setowner ${SID_ADMINISTRATORS} ${TREE} /C /Q'
  !insertmacro RunOrAbort "Clearing the rights given on ${FOLDER}" '"$SYSDIR\icacls.exe" "${FOLDER}" /reset ${TREE} /C /Q'
  !insertmacro RunOrAbort "Restricting ${FOLDER}" \
    '"$SYSDIR\icacls.exe" "${FOLDER}" /inheritance:r /grant:r ${GRANTS} /C /Q'
  !if "${TREE}" != ""
    !insertmacro RunOrAbort "Giving what ${FOLDER} holds to Administrators" \
      '"$SYSDIR\icacls.exe" "${FOLDER}" /setowner ${SID_ADMINISTRATORS} /T /C /Q'
    !insertmacro RunOrAbort "Clearing the rights given in ${FOLDER}" '"$SYSDIR\icacls.exe" "${FOLDER}\*" /reset /T /C /Q'
  !endif
!macroend

; A folder for the program's own files in the all-users application-data folder, open to
; administrators and SYSTEM only: it holds the mail account's password (scrambled, not
; encrypted), the relay and the fingerprint the task trusts, the history and the run logs.
!macro PrivateFolder FOLDER
  !insertmacro OwnFolder "${FOLDER}" "${ADMIN_GRANTS}" "/T"
!macroend

; A file the installer keeps (the job file an administrator edited) made Administrators' and given
; only what its folder hands down, whoever made it.
!macro OwnFile FILE
  ${If} ${FileExists} "${FILE}"
    !insertmacro RunOrAbort "Giving ${FILE} to Administrators" '"$SYSDIR\icacls.exe" "${FILE}" /setowner ${SID_ADMINISTRATORS} /C /Q'
    !insertmacro RunOrAbort "Clearing the rights given on ${FILE}" '"$SYSDIR\icacls.exe" "${FILE}" /reset /C /Q'
  ${EndIf}
!macroend

; A scheduled task as Task Scheduler XML (UTF-16, as schtasks reads it), kept beside the program
; in Tasks\ so an administrator can register it again as it was, run by SYSTEM with the
; highest rights at a low priority, replaced when it exists. START is the first start (its time
; of day is every start's, in local time), SCHEDULE the calendar trigger's schedule, LIMIT how
; long a run may take, CATCH_UP whether a start missed while the server was off is made up once
; it is back. The schema wants the trigger's elements in this order.
!macro ScheduledTask NAME DESCRIPTION ARGUMENTS START SCHEDULE LIMIT CATCH_UP
  CreateDirectory "$INSTDIR\Tasks"
  FileOpen $Xml "$INSTDIR\Tasks\${NAME}.xml" w
  FileWriteUTF16LE /BOM $Xml '<?xml version="1.0" encoding="UTF-16"?>$\r$\n'
  FileWriteUTF16LE $Xml '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">$\r$\n'
  FileWriteUTF16LE $Xml '  <RegistrationInfo>$\r$\n'
  FileWriteUTF16LE $Xml '    <Description>${DESCRIPTION}</Description>$\r$\n'
  FileWriteUTF16LE $Xml '  </RegistrationInfo>$\r$\n'
  FileWriteUTF16LE $Xml '  <Triggers>$\r$\n'
  FileWriteUTF16LE $Xml '    <CalendarTrigger>$\r$\n'
  FileWriteUTF16LE $Xml '      <StartBoundary>${START}</StartBoundary>$\r$\n'
  FileWriteUTF16LE $Xml '      <Enabled>true</Enabled>$\r$\n'
  FileWriteUTF16LE $Xml '      ${SCHEDULE}$\r$\n'
  FileWriteUTF16LE $Xml '    </CalendarTrigger>$\r$\n'
  FileWriteUTF16LE $Xml '  </Triggers>$\r$\n'
  FileWriteUTF16LE $Xml '  <Principals>$\r$\n'
  FileWriteUTF16LE $Xml '    <Principal id="Author">$\r$\n'
  FileWriteUTF16LE $Xml '      <UserId>S-1-5-18</UserId>$\r$\n'
  FileWriteUTF16LE $Xml '      <RunLevel>HighestAvailable</RunLevel>$\r$\n'
  FileWriteUTF16LE $Xml '    </Principal>$\r$\n'
  FileWriteUTF16LE $Xml '  </Principals>$\r$\n'
  FileWriteUTF16LE $Xml '  <Settings>$\r$\n'
  ; A run still going when the next is due keeps the disk; the next one is not started.
  FileWriteUTF16LE $Xml '    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>$\r$\n'
  FileWriteUTF16LE $Xml '    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>$\r$\n'
  FileWriteUTF16LE $Xml '    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>$\r$\n'
  FileWriteUTF16LE $Xml '    <StartWhenAvailable>${CATCH_UP}</StartWhenAvailable>$\r$\n'
  FileWriteUTF16LE $Xml '    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>$\r$\n'
  FileWriteUTF16LE $Xml '    <RunOnlyIfIdle>false</RunOnlyIfIdle>$\r$\n'
  FileWriteUTF16LE $Xml '    <WakeToRun>false</WakeToRun>$\r$\n'
  FileWriteUTF16LE $Xml '    <AllowStartOnDemand>true</AllowStartOnDemand>$\r$\n'
  FileWriteUTF16LE $Xml '    <Enabled>true</Enabled>$\r$\n'
  FileWriteUTF16LE $Xml '    <Hidden>false</Hidden>$\r$\n'
  ; A hung disk must not hold the task for ever.
  FileWriteUTF16LE $Xml '    <ExecutionTimeLimit>${LIMIT}</ExecutionTimeLimit>$\r$\n'
  ; Below normal: the copy yields to the server's own work.
  FileWriteUTF16LE $Xml '    <Priority>7</Priority>$\r$\n'
  FileWriteUTF16LE $Xml '  </Settings>$\r$\n'
  FileWriteUTF16LE $Xml '  <Actions Context="Author">$\r$\n'
  FileWriteUTF16LE $Xml '    <Exec>$\r$\n'
  FileWriteUTF16LE $Xml '      <Command>$Program</Command>$\r$\n'
  FileWriteUTF16LE $Xml '      <Arguments>${ARGUMENTS}</Arguments>$\r$\n'
  FileWriteUTF16LE $Xml '    </Exec>$\r$\n'
  FileWriteUTF16LE $Xml '  </Actions>$\r$\n'
  FileWriteUTF16LE $Xml '</Task>$\r$\n'
  FileClose $Xml
  !insertmacro RunOrAbort "Registering the task ${NAME}" \
    '"$SYSDIR\schtasks.exe" /Create /XML "$INSTDIR\Tasks\${NAME}.xml" /TN "${NAME}" /F'
!macroend

!macro DeleteTask NAME
  ; A task left out at install is not there; that is no failure.
  nsExec::ExecToLog '"$SYSDIR\schtasks.exe" /Delete /TN "${NAME}" /F'
  Pop $0
  Delete "$INSTDIR\Tasks\${NAME}.xml"
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

; The program's folder is made the program's own (its owner, its rights, cut from what is above):
; never a drive's root or one of Windows' own folders. Sets the error flag for such a folder.
Function CheckInstDir
  ClearErrors
  StrLen $0 "$INSTDIR"
  ${If} $0 <= 3
  ${OrIf} "$INSTDIR" == "$WINDIR"
  ${OrIf} "$INSTDIR" == "$SYSDIR"
  ${OrIf} "$INSTDIR" == "$PROGRAMFILES64"
  ${OrIf} "$INSTDIR" == "$PROGRAMFILES"
  ${OrIf} "$INSTDIR" == "$APPDATA"
  ${OrIf} "$INSTDIR" == "$PROFILE"
    SetErrors
  ${EndIf}
FunctionEnd

Function .onVerifyInstDir
  Call CheckInstDir
  ${If} ${Errors}
    Abort
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

; The path as an XML text: a folder's name may hold "&".
Function XmlPath
  Exch $R0  ; the path
  Push $R1  ; what is done
  Push $R2  ; the character looked at
  StrCpy $R1 ""
  ${Do}
    StrCpy $R2 $R0 1
    ${IfThen} $R2 == "" ${|} ${ExitDo} ${|}
    StrCpy $R0 $R0 "" 1
    ${IfThen} $R2 == "&" ${|} StrCpy $R2 "&amp;" ${|}
    StrCpy $R1 "$R1$R2"
  ${Loop}
  StrCpy $R0 $R1
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

Section "Program" SecProgram
  SectionIn RO
  Call CheckInstDir
  ${If} ${Errors}
    MessageBox MB_ICONSTOP|MB_OK "$INSTDIR is no folder of its own for the program; choose one such as $PROGRAMFILES64\${NAME}." /SD IDOK
    Abort "$INSTDIR is no folder of its own for the program"
  ${EndIf}
  ; The program runs as SYSTEM from this folder, with its job file beside it: it gets the rights of
  ; Program Files before anything is put in it, wherever it is (/D= or the directory page may name
  ; a folder a user made, or one at a drive's root, where Users may add files).
  !insertmacro OwnFolder "$INSTDIR" "${PROGRAM_GRANTS}" ""
  !insertmacro OwnFolder "$INSTDIR\Tasks" "${PROGRAM_GRANTS}" "/T"
  ; The installer's own files are made anew, so they take the folder's rights whoever made a file
  ; of that name before; a file that cannot be removed (a run still going) fails the install.
  Delete "$INSTDIR\${NAME}.exe"
  Delete "$INSTDIR\${NAME}Events.dll"
  Delete "$INSTDIR\${NAME}.example.ini"
  Delete "$INSTDIR\Uninstall.exe"
  SetOutPath "$INSTDIR"
  File "/oname=${NAME}.exe" "${PROGRAM}"
  File "/oname=${NAME}Events.dll" "${EVENTS}"
  File "/oname=${NAME}.example.ini" "${JOB_EXAMPLE}"
  ; The job file is the administrator's: made from the example once, never replaced, but always
  ; Administrators' own.
  ${IfNot} ${FileExists} "$INSTDIR\${NAME}.ini"
    CopyFiles /SILENT "$INSTDIR\${NAME}.example.ini" "$INSTDIR\${NAME}.ini"
  ${EndIf}
  !insertmacro OwnFile "$INSTDIR\${NAME}.ini"

  ; Settings, lock and history; the run logs, below a folder of the logging library's own that
  ; must not be someone else's either (it could move the logs' folder aside and put its own there).
  !insertmacro PrivateFolder "$APPDATA\Tavik"
  !insertmacro OwnFolder "$APPDATA\qorv" "${PROGRAM_GRANTS}" ""
  !insertmacro PrivateFolder "$APPDATA\qorv\TavikShadowCopy"

  ; The program's errors and warnings go to the Application log under this source; the message
  ; file shows each event's text as the program wrote it.
  WriteRegExpandStr HKLM "${EVENT_SOURCE_KEY}" "EventMessageFile" "$INSTDIR\${NAME}Events.dll"
  WriteRegDWORD HKLM "${EVENT_SOURCE_KEY}" "TypesSupported" 7

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${NAME}.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  Push "$INSTDIR\${NAME}.exe"
  Call XmlPath
  Pop $Program
SectionEnd

SectionGroup /e "Scheduled tasks (as SYSTEM)" SecTasks
  Section "Nightly run (-h, 01:30)" SecBackup
    !insertmacro ScheduledTask "${TASK_BACKUP}" "Nightly Tavik backup copy onto the rotated backup disk" "-h" \
      2024-01-01T01:30:00 '<ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>' PT12H true
  SectionEnd

  Section "Afternoon disk check (-P, 17:00 Monday to Friday)" SecPrecheck
    ; A check missed in the afternoon is of no use the next morning.
    !insertmacro ScheduledTask "${TASK_PRECHECK}" "Afternoon check on working days that the right Tavik backup disk is in" "-P" \
      2024-01-01T17:00:00 \
      '<ScheduleByWeek><DaysOfWeek><Monday /><Tuesday /><Wednesday /><Thursday /><Friday /></DaysOfWeek><WeeksInterval>1</WeeksInterval></ScheduleByWeek>' \
      PT15M false
  SectionEnd

  ; Sunday morning, away from the nightly run; the disks take turns, so each is read in its week.
  Section "Weekly read-back (--verify, Sunday 10:00)" SecVerify
    !insertmacro ScheduledTask "${TASK_VERIFY}" "Weekly read-back of the Tavik backup disk then inserted against its SHA256SUMS manifests" "--verify" \
      2024-01-07T10:00:00 \
      '<ScheduleByWeek><DaysOfWeek><Sunday /></DaysOfWeek><WeeksInterval>1</WeeksInterval></ScheduleByWeek>' PT12H true
  SectionEnd
SectionGroupEnd

; A task left out on the components page is not there afterwards, even when an earlier install
; registered it.
Section "-Tasks left out"
  ${IfNot} ${SectionIsSelected} ${SecBackup}
    !insertmacro DeleteTask "${TASK_BACKUP}"
  ${EndIf}
  ${IfNot} ${SectionIsSelected} ${SecPrecheck}
    !insertmacro DeleteTask "${TASK_PRECHECK}"
  ${EndIf}
  ${IfNot} ${SectionIsSelected} ${SecVerify}
    !insertmacro DeleteTask "${TASK_VERIFY}"
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "The program, its Event Log source, its job file's example and its private settings folders."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecTasks} "Task Scheduler tasks that run the program as SYSTEM; left out, the program runs only when started."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecBackup} "Copies each volume's newest chain onto the backup disk every night at 01:30; a missed night is made up when the server is back."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPrecheck} "Mails a warning at 17:00 on working days when the wrong disk is in."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecVerify} "Reads the disk back against its manifests every Sunday at 10:00 and repairs what differs."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; The settings, the history, the run logs and the job file are the administrator's and stay.
Section "Uninstall"
  !insertmacro DeleteTask "${TASK_BACKUP}"
  !insertmacro DeleteTask "${TASK_PRECHECK}"
  !insertmacro DeleteTask "${TASK_VERIFY}"
  DeleteRegKey HKLM "${EVENT_SOURCE_KEY}"
  Delete /REBOOTOK "$INSTDIR\${NAME}.exe"
  Delete /REBOOTOK "$INSTDIR\${NAME}Events.dll"
  Delete "$INSTDIR\${NAME}.example.ini"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR\Tasks"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
