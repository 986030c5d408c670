#!/usr/bin/env bash
# vpn.exe under Wine: its build record equals the control tool's; its window
# opens on a private Xvfb display; a second start is refused by the
# single-instance mutex (it exits 0 and the first one keeps running) and
# brings a hidden window back; closing the window hides it behind the tray
# icon, whose click opens it and whose menu's exit command ends the client;
# the installer's exit message ends it too.
#
#   desktop_wine_test.sh <source dir> <vpn.exe> <vpn-control.exe> <desktop-message.exe>
set -euo pipefail
src=$1 vpn=$2 control=$3 message=$4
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

# visible <yes|no> <seconds>: whether the client's window is shown.
visible() {
  local _ want=$1
  for _ in $(seq $(($2 * 10))); do
    if xdotool search --onlyvisible --name 'D~U~Z' >/dev/null 2>&1; then
      [[ $want == yes ]] && return 0
    else
      [[ $want == no ]] && return 0
    fi
    sleep 0.1
  done
  return 1
}
# ended <pid> <seconds>: the process ended within the time with exit code 0.
ended() {
  local _ rc=0
  for _ in $(seq $(($2 * 10))); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1" || rc=$?
      first=
      return "$rc"
    fi
    sleep 0.1
  done
  return 1
}
# geometry <window id>: "x y width height".
geometry() {
  xdotool getwindowgeometry --shell "$1" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ {printf "%s ", $2}'
}

# Without a window manager Wine puts its tray window and the client's window
# at the same corner: move the client's aside so that the icon takes clicks.
client_window=$(xdotool search --onlyvisible --name 'D~U~Z' 2>/dev/null | head -n 1)
xdotool windowmove --sync "$client_window" 220 120 >/dev/null 2>&1 || true
"$wine" "$message" close >/dev/null 2>&1
if visible no 10 && kill -0 "$first" 2>/dev/null; then
  ok "closing the window hides it and the client keeps running"
else
  bad "closing the window did not hide it, or the client ended"
fi
tray=$(xdotool search --onlyvisible --name 'Wine System Tray' 2>/dev/null | head -n 1 || true)
if [[ -n $tray ]]; then ok "the tray icon is shown"; else bad "no tray icon"; fi

second_rc=0
timeout 60 "$wine" "$vpn" >/dev/null 2>&1 || second_rc=$?
if ((second_rc == 0)) && visible yes 10; then
  ok "a second start brings the hidden window back"
else
  bad "a second start (exit $second_rc) did not bring the window back"
fi

if [[ -n $tray ]]; then
  read -r tx ty _ _ <<<"$(geometry "$tray")"
  "$wine" "$message" close >/dev/null 2>&1
  visible no 10 || true
  xdotool mousemove --sync $((tx + 10)) $((ty + 10)) click 1 >/dev/null 2>&1
  if visible yes 10; then ok "a click on the tray icon opens the window"; else bad "the tray icon's click did not open the window"; fi

  before=$(xdotool search --onlyvisible --name '' 2>/dev/null | sort)
  xdotool mousemove --sync $((tx + 10)) $((ty + 10)) click 3 >/dev/null 2>&1
  menu=
  for _ in $(seq 50); do
    menu=$(comm -13 <(echo "$before") <(xdotool search --onlyvisible --name '' 2>/dev/null | sort) | head -n 1)
    [[ -n $menu ]] && break
    sleep 0.1
  done
  if [[ -n $menu ]]; then
    # Two items: open, exit (disconnects first in VPN mode; here no
    # configuration, so the client ends at once).
    read -r mx my mw mh <<<"$(geometry "$menu")"
    xdotool mousemove --sync $((mx + mw / 2)) $((my + mh * 3 / 4)) click 1 >/dev/null 2>&1
    if ended "$first" 15; then ok "the tray menu's exit ends the client with 0"; else bad "the tray menu's exit did not end the client with 0"; fi
  else
    bad "no tray menu on a right click"
  fi
fi

# On a display of 144 dots per inch (150 %) the window opens 1.5 times as
# large; then the installer's exit message ends the running client.
if [[ -n $first ]]; then
  kill -KILL "$first" 2>/dev/null || true
  wait "$first" 2>/dev/null || true
fi
"$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true
"$wine" "$vpn" >"$WINEPREFIX/third.log" 2>&1 &
first=$!
visible yes 90 || true
client_window=$(xdotool search --onlyvisible --name 'D~U~Z' 2>/dev/null | head -n 1 || true)
size=$([[ -n $client_window ]] && geometry "$client_window" | awk '{print $3 "x" $4}')
if [[ $size == 630x675 ]]; then
  ok "at 144 dpi the window opens at 630 x 675 pixels"
else
  bad "at 144 dpi the window is '$size', not 630x675"
fi
message_rc=0
timeout 60 "$wine" "$message" exit >"$WINEPREFIX/message.log" 2>&1 || message_rc=$?
if ((message_rc == 0)) && ended "$first" 10; then
  ok "the installer's exit message ends the client with 0"
else
  bad "exit message: poster exit $message_rc, client $(kill -0 "$first" 2>/dev/null && echo running || echo 'ended non-zero')"
  tr -d '\r' <"$WINEPREFIX/message.log" >&2 || true
fi

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
