#!/bin/sh
# One Wine server for the whole run of the Windows end-to-end tests.
#
#   wine_server.sh start WINE WINESERVER LOG   builds the prefix, then starts a server that stays up
#   wine_server.sh stop WINESERVER             ends that server and every Wine process under it
#
# Left to itself, Wine's server ends moments after its last client, and a test
# that starts in that moment meets a closing server; held persistent, it is
# there for every test until the stop. WINEPREFIX names the prefix.
set -u
case "$1" in
start)
    wine=$2 wineserver=$3 log=$4
    # A server that an interrupted run left behind would refuse the start.
    "$wineserver" -k 2>/dev/null
    # Wine's loader runs without address randomization, as the tests run it
    # (see nuv_command_line): with it, a start fails now and then.
    fixed=""
    setarch "$(uname -m)" -R true 2>/dev/null && fixed="setarch $(uname -m) -R"
    # The prefix is built under a passing server, and the tests begin only
    # once it has ended with all that the build started. The persistent
    # server outlives this script: its output goes to the log, so that it
    # does not keep the test runner's output open.
    $fixed "$wine" wineboot --init >"$log" 2>&1 </dev/null
    status=$?
    "$wineserver" -w
    [ $status -eq 0 ] && "$wineserver" -p >>"$log" 2>&1 </dev/null
    status=$?
    cat "$log"
    exit $status
    ;;
stop)
    # Nothing to end is fine too: the run leaves no server either way.
    "$2" -k 2>/dev/null
    exit 0
    ;;
esac
echo "usage: wine_server.sh start WINE WINESERVER LOG | stop WINESERVER" >&2
exit 2
