# Sourced by the scripts that run the program against a throw-away SMTP server on loopback.
# StartSmtpSink MAILDIR WORKDIR starts the tests' server, which stores each mail it receives in
# MAILDIR, and sets SINK_PID and SINK_PORT once it accepts connections; when it does not start,
# it prints why and fails. The caller ends it (kill "$SINK_PID").
StartSmtpSink() {
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../tests/support/smtp_sink.py" --folder "$1" \
    >"$2/smtp-port.txt" 2>"$2/smtp-stderr.txt" &
  SINK_PID=$!
  for _ in $(seq 100); do
    grep -q '^PORT ' "$2/smtp-port.txt" 2>/dev/null && break
    sleep 0.1
  done
  SINK_PORT=$(sed -n 's/^PORT //p' "$2/smtp-port.txt")
  [ -n "$SINK_PORT" ] || { cat "$2/smtp-stderr.txt"; return 1; }
}

# DemoMailSettings PORT [EOL] prints the notification settings as the settings dialog writes them,
# mailing through the server on PORT; EOL is the line end ("\n", or "\r\n" as Windows writes).
# The server's name is stored scrambled: "w8AgrauGXe7d" is 127.0.0.1. The disk in the drive is the
# one due on every weekday, so a run goes the same whatever the day.
DemoMailSettings() {
  local n=${2:-\\n}
  printf "[Email Settings]${n}SMTPServer=w8AgrauGXe7d${n}SMTPPort=%s${n}SMTPFrom=backup@demo.example${n}" "$1"
  printf "SiteDescription=Office${n}SiteID=S01${n}SMTPRequiresLogon=0${n}[Settings]${n}CreateDestFolder=1${n}"
  printf "[Notifications]${n}IDDisk=1${n}"
  for d in Mon Tue Wed Thur Fri Sat Sun; do printf "IDDisk%s=1${n}" "$d"; done
  for d in Monday Tuesday Wednesday Thursday Friday Saturday Sunday; do printf "%sID=Disk1${n}" "$d"; done
  printf "ErrorEmails=admin@demo.example${n}DiskChangeEmails=admin@demo.example,office@demo.example${n}"
  printf "LogEmails=admin@demo.example${n}BackupCompleteEmails=office@demo.example${n}"
}
