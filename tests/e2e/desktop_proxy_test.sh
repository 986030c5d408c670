#!/usr/bin/env bash
# End to end in a real window, proxy mode: the desktop client under Xvfb in
# the client namespace with no service, signing in to the testbed gateway
# itself. The client namespace has no route past the gateway, so the web
# server in the internet namespace is reached only through the gateway's
# CONNECT streams. Connects, grants one process by its ID on the settings
# page, that process fetches a page through the local proxy while an
# ungranted one is refused; a gateway outage shows 正在重连 with the proxy
# kept, then 已连接 again; disconnect closes the proxy.
#
#   desktop_proxy_test.sh <source dir> <build dir> <work dir> <desktop program>
#
# Proxy mode runs on configurations without a signed access profile, which
# only a build without an access channel loads: <desktop program> is the
# client of such a build (scripts/test makes it in build/debug-unchannelled).
# Sign-in goes to the testbed identity issuer in the gateway namespace, over
# TLS with its own CA, which the client trusts as its system trust store
# (SSL_CERT_FILE); the device is enrolled with the issuer's access token.
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh" "$1" "$2" "$3" x
VPN_DESKTOP_PROGRAM=$4

for tool in Xvfb xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: needs $tool (scripts/bootstrap installs it)"
    exit 77
  fi
done
if [[ ! -x $VPN_DESKTOP_PROGRAM ]]; then
  echo "skipped: no desktop client built without an access channel ($VPN_DESKTOP_PROGRAM)"
  exit 77
fi
if "$VPN_DESKTOP_PROGRAM" --build-info | grep -q '"access_channel": *"[^"]'; then
  echo "skipped: $VPN_DESKTOP_PROGRAM carries an access channel"
  exit 77
fi
IDENTITY_PROGRAM=$E2E_BUILD/testbed/testbed-identity
IDENTITY_PASSWORD=e2e-identity-password

e2e_setup identity_start
WEB_PORT=8088
install -d -m 0755 "$E2E_RUN/www"
echo "reached through the gateway" >"$E2E_RUN/www/page.txt"
ip netns exec "$NETNS_I" "$PYTHON" -m http.server "$WEB_PORT" --bind "$NETNS_INTERNET_V4" \
  --directory "$E2E_RUN/www" >"$E2E_RUN/web.log" 2>&1 &
WEB_PID=$!
wait_started "$WEB_PID" "$E2E_RUN/web.log" "the web server" \
  in_internet curl -sf -o /dev/null "http://$NETNS_INTERNET_V4:$WEB_PORT/page.txt"
# Only the gateway's own link is left to the client.
in_client ip -4 route del default
in_client ip -6 route del default 2>/dev/null || true
check "the web server is out of the client's reach without the gateway" \
  bash -c '! ip netns exec "$0" curl -s --max-time 2 -o /dev/null "$1"' "$NETNS_C" \
  "http://$NETNS_INTERNET_V4:$WEB_PORT/page.txt"

# The desktop directory with a proxy-mode configuration: the installer's
# one without the access profile, pinned to the gateway's CA.
DESKTOP=$E2E_RUN/desktop
install -d -m 0755 "$DESKTOP" "$DESKTOP/conf" "$DESKTOP/home"
install -m 0755 "$VPN_DESKTOP_PROGRAM" "$DESKTOP/vpn"
"$VPN_CONTROL_TOOL" prepare-access "$VPN_RUN/access-profile.json" "$DESKTOP/conf/conf.json" >/dev/null
"$PYTHON" - "$DESKTOP/conf/conf.json" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    conf = json.load(f)
conf["connection_mode"] = "proxy"
conf.pop("access_file", None)
conf.pop("driver_backend", None)
with open(path, "w") as f:
    json.dump(conf, f, indent=2)
PY
install -m 0644 "$IDENTITY_DIR/identity-ca.pem" "$DESKTOP/home/identity-ca.pem"
chown -R "$VPN_OWNER_UID:$VPN_OWNER_UID" "$DESKTOP/conf" "$DESKTOP/home"
TEXTS=$DESKTOP/home/texts.log

# A client of the local proxy: waits for its go file, then asks the proxy
# (address in the file) for a CONNECT to the web server and fetches the page.
# Writes the page, or the proxy's refusal, to its result file.
cat >"$E2E_RUN/fetch.py" <<'PY'
import os, socket, sys, time
go, proxy_file, host, port, result = sys.argv[1:]
while not os.path.exists(go):
    time.sleep(0.05)
with open(proxy_file) as f:
    phost, pport = f.read().strip().rsplit(":", 1)
out = b""
try:
    s = socket.create_connection((phost, int(pport)), timeout=10)
    s.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    status = head.split(b"\r\n", 1)[0]
    if b" 200" not in status:
        out = b"refused " + status
    else:
        s.sendall(f"GET /page.txt HTTP/1.0\r\nHost: {host}\r\n\r\n".encode())
        reply = head.split(b"\r\n\r\n", 1)[1]
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        out = reply.split(b"\r\n\r\n", 1)[-1]
except OSError as e:
    out = f"refused {e}".encode()
with open(result + ".tmp", "wb") as f:
    f.write(out)
os.rename(result + ".tmp", result)
PY
chmod 0644 "$E2E_RUN/fetch.py"
install -d -m 0777 "$E2E_RUN/fetch"

display_start 500 640x800x24

# The owner's processes in the client namespace: `ip netns exec`, setpriv
# and env each exec the next, so $! is the process itself.
OWNER=(ip netns exec "$NETNS_C" setpriv --reuid="$VPN_OWNER_UID" --regid="$VPN_OWNER_UID"
  --clear-groups env -i DISPLAY="$DISPLAY" HOME="$DESKTOP/home")
fetch_args() {  # fetch_args <name>: the proxy client's command line
  FETCH=("$PYTHON" "$E2E_RUN/fetch.py" "$E2E_RUN/fetch/$1.go" "$E2E_RUN/fetch/proxy"
    "$NETNS_INTERNET_V4" "$WEB_PORT" "$E2E_RUN/fetch/$1.result")
}

stop_all() {
  local pid
  for pid in ${DESKTOP_PID:-} ${GRANTED_PID:-} ${UNGRANTED_PID:-} ${WEB_PID:-} ${XVFB_PID:-} \
    ${IDENTITY_PID:-}; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  DESKTOP_PID= GRANTED_PID= UNGRANTED_PID= WEB_PID= XVFB_PID= IDENTITY_PID=
}
trap 'rc=$?; stop_all; (exit "$rc"); e2e_cleanup' EXIT

# result_is <name> <pattern> <seconds>: the fetcher's result matches.
result_is() {
  local file=$E2E_RUN/fetch/$1.result _
  for _ in $(seq $(($3 * 10))); do
    if [[ -f $file ]]; then
      grep -q "$2" "$file" && return 0
      echo "  $1: $(cat "$file")" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "  $1: no result" >&2
  return 1
}

"${OWNER[@]}" VERARO_TEST_FRAME_TEXTS="$TEXTS" SSL_CERT_FILE="$DESKTOP/home/identity-ca.pem" \
  "$DESKTOP/vpn" >"$E2E_RUN/desktop.log" 2>&1 &
DESKTOP_PID=$!
WINDOW=$(in_display timeout 20 xdotool search --sync --onlyvisible --name 'D~U~Z' | head -n 1)
# Tall enough that the settings page shows the grants without scrolling.
in_display xdotool windowsize --sync "$WINDOW" 420 760
check "the window opens with the sign-in form" shown "账号登录" 10

click 230 173
type_text "e2e@example.com"
click 190 218
type_text "$IDENTITY_PASSWORD"
click 218 275
check "the window shows 已连接 in proxy mode" shown "已连接" 60
check "the window offers 断开连接" shown "断开连接" 5

fetch_args granted
"${OWNER[@]}" "${FETCH[@]}" >>"$E2E_RUN/fetch.log" 2>&1 &
GRANTED_PID=$!
fetch_args ungranted
"${OWNER[@]}" "${FETCH[@]}" >>"$E2E_RUN/fetch.log" 2>&1 &
UNGRANTED_PID=$!

# The settings page, advanced section: the proxy's addresses and the grant.
click 343 26
click 375 172
check "the settings page shows the proxy's address" shown "本机代理入口" 10
PROXY=$(tail -n 1 "$TEXTS" | grep -o '|127\.0\.0\.1:[0-9]*|' | tr -d '|' | head -n 1)
check "the proxy listens on loopback ($PROXY)" test -n "$PROXY"
echo "$PROXY" >"$E2E_RUN/fetch/proxy"
# grant <pid>: types the process ID and clicks "添加" until the page lists
# it (a click while a refresh runs finds the button disabled).
grant() {
  local _ i
  for i in 1 2 3 4 5; do
    click 205 366
    in_display xdotool key ctrl+a BackSpace
    type_text "$1"
    click 66 408
    for _ in $(seq 20); do
      tail -n 1 "$TEXTS" | grep -qF " · $1|" && return 0
      sleep 0.1
    done
  done
  in_display import -window root "$E2E_WORK/settings.png" 2>/dev/null || true
  echo "  last frame: $(tail -n 1 "$TEXTS")" >&2
  return 1
}
check "the settings page lists the process granted by its ID" grant "$GRANTED_PID"

touch "$E2E_RUN/fetch/granted.go" "$E2E_RUN/fetch/ungranted.go"
check "the granted process fetches the page through the gateway" \
  result_is granted "reached through the gateway" 30
check "the ungranted process is refused" result_is ungranted "^refused" 30

# A gateway that stops answering the session refresh within its bound: the
# window shows 正在重连 and the proxy keeps listening; once the gateway
# answers again the next refresh (after the back-off) brings 已连接 back.
click 77 26
proxy_open() {
  in_client "$PYTHON" -c 'import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2)' \
    "${PROXY%:*}" "${PROXY##*:}" 2>/dev/null
}
vpn_gateway_misbehave "slow=/v1/config:30000"
check "a gateway outage shows 正在重连" shown "正在重连" 40
check "the proxy keeps listening during the outage" proxy_open
vpn_gateway_misbehave ""
check "the session is back to 已连接 once the gateway answers" shown "已连接" 60

# Disconnect: the proxy closes, the grants end.
click 210 244
check "the window shows the sign-in form after disconnect, signed out" shown "未登录" 30
check "the sign-in form is back" shown "账号登录" 5
proxy_closed() { ! proxy_open; }
check "the proxy no longer accepts connections" proxy_closed

stop_all
e2e_finish
