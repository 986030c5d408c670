#!/usr/bin/env bash
# vpn.exe under Wine: its build record equals the control tool's; its window
# opens on a private Xvfb display; a second start is refused by the
# single-instance mutex (it exits 0 and the first one keeps running).
#
#   desktop_wine_test.sh <source dir> <vpn.exe> <vpn-control.exe>
set -euo pipefail
src=$1 vpn=$2 control=$3
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 77; }
done
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then
    wine=$(command -v "$candidate")
    break
  fi
done
[[ -n $wine ]] || { echo "skipped: Wine is not installed"; exit 77; }
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
failures=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*" >&2; failures=$((failures + 1)); }

WINEPREFIX=$(mktemp -d /tmp/veraro-wine-desktop.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
display=$((100 + $$ % 400))
xvfb_pid= first=
cleanup() {
  local rc=$?
  if [[ -n $first ]]; then
    kill -KILL "$first" 2>/dev/null || true
    wait "$first" 2>/dev/null || true
  fi
  (unset DISPLAY; "$wineserver" -k >/dev/null 2>&1) || true
  [[ -n $xvfb_pid ]] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; } || true
  rm -rf "$WINEPREFIX"
  exit "$rc"
}
trap cleanup EXIT

# The build record, against the control tool's (same prefix, headless).
mine=$("$src/scripts/wine-run" "$vpn" --build-info | tr -d '\r')
theirs=$("$src/scripts/wine-run" "$control" --build-info | tr -d '\r')
if [[ -n $mine && $mine == "$theirs" ]]; then
  ok "vpn.exe --build-info equals vpn-control.exe's"
else
  bad "vpn.exe --build-info: '$mine', vpn-control.exe: '$theirs'"
fi

# The headless runs above leave the prefix's wineserver (and its desktop
# process, started without a display) alive for a few seconds; a window
# created in that session finds no display driver. Start the windowed runs
# in a fresh session.
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true

Xvfb ":$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=:$display
for _ in $(seq 50); do
  xdotool getmouselocation >/dev/null 2>&1 && break
  sleep 0.1
done

"$wine" "$vpn" >"$WINEPREFIX/first.log" 2>&1 &
first=$!
if timeout 90 xdotool search --sync --onlyvisible --name 'D~U~Z' >/dev/null 2>&1; then
  ok "the window opens"
else
  bad "no window named D~U~Z within 90 s"
  WINEDEBUG=err+all tail -n 20 "$WINEPREFIX/first.log" >&2 || true
fi

second_rc=0
timeout 60 "$wine" "$vpn" >/dev/null 2>&1 || second_rc=$?
if ((second_rc == 0)); then ok "a second start exits 0"; else bad "a second start: exit $second_rc"; fi
if kill -0 "$first" 2>/dev/null; then ok "the first client keeps running"; else bad "the first client ended"; fi
if (($(xdotool search --onlyvisible --name 'D~U~Z' 2>/dev/null | wc -l) == 1)); then
  ok "one window only"
else
  bad "not exactly one window"
fi

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
