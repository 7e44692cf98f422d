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
