#!/usr/bin/env bash
# The systemd units of package/linux/ as systemd reads them: systemd-analyze
# verify of both against a private root that holds the system's own units
# and stand-ins for the programs the units start, so that any warning (a
# misspelt directive, a bad value, a missing dependency) fails the test.
# usage: linux_units_test.sh <source dir> <work dir>
set -euo pipefail
source_dir=$1 work=$2

if ! command -v systemd-analyze >/dev/null || [[ ! -d /usr/lib/systemd/system ]]; then
  echo "no systemd-analyze here" >&2
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/root/etc/systemd/system" "$work/root/usr/lib/systemd" \
  "$work/root/opt/veraro" "$work/root/usr/sbin"
cp -r /usr/lib/systemd/system "$work/root/usr/lib/systemd/"
cp "$source_dir"/package/linux/*.service "$work/root/etc/systemd/system/"
# The programs the units start: they must exist and be executable.
for program in /opt/veraro/vpn-service /usr/sbin/nft; do
  printf '#!/bin/sh\n' >"$work/root$program"
  chmod 0755 "$work/root$program"
done

status=0
output=$(systemd-analyze verify --root="$work/root" veraro.service veraro-protection.service 2>&1) ||
  status=$?
if [[ $status -ne 0 || -n $output ]]; then
  echo "systemd-analyze verify (exit $status):" >&2
  echo "$output" >&2
  exit 1
fi
# The boot unit comes before the network and before the service.
for expected in "DefaultDependencies=no" "Before=network-pre.target veraro.service shutdown.target" \
  "ConditionPathExists=/var/lib/veraro/state/network.json"; do
  grep -qxF "$expected" "$source_dir/package/linux/veraro-protection.service" ||
    { echo "veraro-protection.service lacks: $expected" >&2; exit 1; }
done
grep -qxF "Type=notify" "$source_dir/package/linux/veraro.service" ||
  { echo "veraro.service is not Type=notify" >&2; exit 1; }
rm -rf "$work"
echo "both units verify"
