# Sourced by the test scripts that need windows under Wine: a Wine prefix and server of the script's
# own with Wine's null display driver, where windows are made, shown and get messages without a
# display. The suite's prefix has no display driver at all, and some of these tests end every program
# of their prefix.
#   start_null_display_prefix TEMPLATE_PREFIX PREFIX
#       copies the template to PREFIX, exports WINEPREFIX and quiet Wine settings, starts the prefix's
#       server and the session's services (their output on /dev/null)
#   stop_null_display_server
#       ends every program of the prefix and its server; safe before the start and more than once

null_display_server=
start_null_display_prefix() {
  export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d"
  unset DISPLAY WAYLAND_DISPLAY
  cp -a "$1" "$WINEPREFIX"
  # Written into the registry file before any server of this prefix has started (a server would
  # rewrite it).
  printf '\n[Software\\\\Wine\\\\Drivers] 1700000000\n"Graphics"="null"\n' >> "$WINEPREFIX/user.reg"
  wineserver -p -f </dev/null >/dev/null 2>&1 &
  null_display_server=$!
  sleep 0.3
  wineboot </dev/null >/dev/null 2>&1 || true
}

stop_null_display_server() {
  [ -n "$null_display_server" ] || return 0
  wineserver -k >/dev/null 2>&1 || true
  kill "$null_display_server" 2>/dev/null || true
  wait "$null_display_server" 2>/dev/null || true
  null_display_server=
}
