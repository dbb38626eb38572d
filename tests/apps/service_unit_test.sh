#!/usr/bin/env bash
# Checks the systemd template unit vandrel-send@.service with systemd-analyze verify: an instance
# of it must load without a warning (an unknown key or a value systemd ignores is only a warning
# there, so any output fails the test). The unit names /usr/bin/vandrel-send, which verify
# requires to exist: the copy checked runs the built one instead.
#
# Usage: service_unit_test.sh UNIT_FILE VANDREL_SEND
# Exits 77, which ctest reports as skipped, where systemd-analyze is not installed.
set -uo pipefail

unit=$1
program=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze not found (package systemd)"
  exit 77
fi
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
sed "s#/usr/bin/vandrel-send #$program #" "$unit" >"$folder/vandrel-send@.service"
if ! grep -q "^ExecStart=$program " "$folder/vandrel-send@.service"; then
  echo "FAILED: no ExecStart=/usr/bin/vandrel-send ... in $unit"
  exit 1
fi
# --man=no: the manual page named in Documentation= is not installed in a build tree.
output=$(systemd-analyze verify --man=no "$folder/vandrel-send@lab.service" 2>&1)
status=$?
if [[ $status -ne 0 || -n $output ]]; then
  echo "FAILED: systemd-analyze verify (exit status $status):"
  echo "$output"
  exit 1
fi
echo "service unit: verified"
