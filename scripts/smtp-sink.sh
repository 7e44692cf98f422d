# Sourced by the scripts that run the program against a throw-away SMTP server on loopback.
# StartSmtpSink MAILDIR WORKDIR [OPTION...] starts the tests' server, which stores each mail it
# receives in MAILDIR, and sets SINK_PID and SINK_PORT once it accepts connections; when it does
# not start, it prints why and fails. The options go to the server (--tls starttls --cert C --key K).
# The caller ends it (kill "$SINK_PID").
StartSmtpSink() {
  local folder=$1 work=$2
  shift 2
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../tests/support/smtp_sink.py" --folder "$folder" "$@" \
    >"$work/smtp-port.txt" 2>"$work/smtp-stderr.txt" &
  SINK_PID=$!
  for _ in $(seq 100); do
    grep -q '^PORT ' "$work/smtp-port.txt" 2>/dev/null && break
    sleep 0.1
  done
  SINK_PORT=$(sed -n 's/^PORT //p' "$work/smtp-port.txt")
  [ -n "$SINK_PORT" ] || { cat "$work/smtp-stderr.txt"; return 1; }
}

# DemoMailSettings PORT [EOL [KEY=VALUE...]] prints the notification settings as the settings
# dialog writes them, mailing through the server on PORT; EOL is the line end ("\n", or "\r\n" as
# Windows writes); the KEY=VALUE lines join the mail server's settings (SMTPSecurity=1, ...).
# The server's name is stored scrambled: "w8AgrauGXe7d" is 127.0.0.1. The disk in the drive is the
# one due on every weekday, so a run goes the same whatever the day.
DemoMailSettings() {
  local n=${2:-\\n}
  printf "[Email Settings]${n}SMTPServer=w8AgrauGXe7d${n}SMTPPort=%s${n}SMTPFrom=backup@demo.example${n}" "$1"
  printf "SiteDescription=Office${n}SiteID=S01${n}SMTPRequiresLogon=0${n}"
  local kv
  for kv in "${@:3}"; do printf "%s${n}" "$kv"; done
  printf "[Settings]${n}CreateDestFolder=1${n}"
  printf "[Notifications]${n}IDDisk=1${n}"
  for d in Mon Tue Wed Thur Fri Sat Sun; do printf "IDDisk%s=1${n}" "$d"; done
  for d in Monday Tuesday Wednesday Thursday Friday Saturday Sunday; do printf "%sID=Disk1${n}" "$d"; done
  printf "ErrorEmails=admin@demo.example${n}DiskChangeEmails=admin@demo.example,office@demo.example${n}"
  printf "LogEmails=admin@demo.example${n}BackupCompleteEmails=office@demo.example${n}"
}
