#!/usr/bin/env bash
# Runs inside the container booted by check-deploy.sh --boot-systemd (fed to bash -s there): installs
# /root/tarnwell.deb, starts, asks, inspects, stops and crashes the unit; prints one "problem: ..." line
# per fault and a summary line.
set -u
waitFor() {  # waitFor TENTHS COMMAND...: bounded poll
  local tenths=$1 i; shift
  for ((i = 0; i < tenths; ++i)); do "$@" && return 0; sleep 0.1; done
  return 1
}
answer() { curl --noproxy '*' -sS -o /dev/null -w '%{http_code} %{size_download}' --max-time 3 --retry 10 --retry-connrefused --retry-delay 1 http://127.0.0.1:8080/ 2>&1; }
prop() { systemctl show -p "$1" --value tarnwell; }
dpkg -i /root/tarnwell.deb >/dev/null || { echo "problem: dpkg -i failed"; exit; }
systemctl start tarnwell || { echo "problem: systemctl start failed: $(journalctl -u tarnwell --no-pager | tail -3)"; exit; }
got=$(answer)
[ "$got" = "200 0" ] || echo "problem: answered '$got'"
pid=$(prop MainPID)
status=/proc/$pid/status
uid=$(awk '/^Uid:/ {print $2}' "$status")
[ "$uid" != 0 ] || echo "problem: runs as root"
[ "$(awk '/^NoNewPrivs:/ {print $2}' "$status")" = 1 ] || echo "problem: NoNewPrivs is not set"
[ "$(awk '/^CapEff:/ {print $2}' "$status")" = 0000000000000000 ] || echo "problem: has capabilities"
[ "$(awk '/^Seccomp:/ {print $2}' "$status")" = 2 ] || echo "problem: no seccomp filter"
before=$(date +%s%3N)
systemctl stop tarnwell
stopMillis=$(($(date +%s%3N) - before))
[ "$(prop Result)" = success ] && [ "$(prop ExecMainStatus)" = 0 ] ||
  echo "problem: stop ended with result $(prop Result), status $(prop ExecMainStatus)"
journalctl -u tarnwell --no-pager | grep -q "Shutting down" || echo "problem: no 'Shutting down' in the journal"
systemctl start tarnwell
pid=$(prop MainPID)
kill -KILL "$pid"
restartedOnce() { [ "$(prop NRestarts)" -ge 1 ] && [ "$(prop ActiveState)" = active ]; }
if waitFor 150 restartedOnce; then
  restarted="restarted after SIGKILL"
else
  echo "problem: not restarted after SIGKILL (NRestarts $(prop NRestarts))"
fi
# Removal while it runs: prerm stops it, purge takes the enable link.
systemctl enable tarnwell >/dev/null 2>&1 || echo "problem: systemctl enable failed"
pid=$(prop MainPID)
dpkg --purge tarnwell >/dev/null || echo "problem: dpkg --purge failed"
[ -d "/proc/$pid" ] && echo "problem: the service still runs after dpkg --purge (no prerm stop)"
[ -L /etc/systemd/system/multi-user.target.wants/tarnwell.service ] && echo "problem: purge left the enable link"
echo "systemd $(systemctl --version | awk 'NR == 1 {print $2}'): answer $got as dynamic uid $uid, no capabilities, seccomp on; systemctl stop -> exit 0 after $stopMillis ms; ${restarted:-}; purge while running stopped it and removed the enable link"
