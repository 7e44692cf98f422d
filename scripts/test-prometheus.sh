#!/usr/bin/env bash
# The shipped alert rules as Prometheus itself judges them: promtool checks their syntax and runs
# their unit tests, then a live node_exporter and Prometheus on 127.0.0.1 read two runs of the
# program and raise the failed-run alert. Skipped, saying so, where the servers are not installed
# (scripts/setup.sh installs them).
#   $1  the program to run (default build/TavikBackupCopy)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
PROGRAM="${1:-build/TavikBackupCopy}"
RULES=packaging/prometheus/tavik-rules.yml
if ! command -v promtool >/dev/null; then
  echo "SKIPPED: promtool is not installed (Debian's prometheus package; scripts/setup.sh installs it)"
  exit 0
fi
timeout 120 promtool check rules "$RULES"
timeout 120 promtool test rules packaging/prometheus/tavik-rules.test.yml
# The Alertmanager configuration to start from: accepted as a whole, and each kind of alert
# routed to the receiver that mails the right person.
if command -v amtool >/dev/null; then
  AM=packaging/prometheus/alertmanager-tavik.yml
  timeout 60 amtool check-config "$AM"
  Route() {  # Route RECEIVER LABEL=VALUE...
    local want="$1"
    shift
    timeout 60 amtool config routes test --config.file="$AM" --verify.receivers="$want" "$@" 2>/dev/null ||
      { echo "FAILED: $* does not reach $want" >&2; return 1; }
  }
  Route administrator alertname=TavikBackupFailed site=S02 host=SERVER reason=source_missing
  Route administrator alertname=TavikBackupMetricsAbsent instance=127.0.0.1:9100
  Route administrator alertname=TavikBackupMetricsAbsent site=S01 host=SERVER
  Route office-S01 alertname=TavikBackupWrongDisk site=S01 host=SERVER reason=wrong_disk
  Route office alertname=TavikBackupFailed site=S02 host=SERVER reason=disk_absent
else
  echo "SKIPPED: amtool is not installed (Debian's prometheus-alertmanager package; scripts/setup.sh installs it)"
fi
timeout -k 10 180 python3 tests/prometheus/test_alerts_live.py "$PROGRAM" "$RULES"
