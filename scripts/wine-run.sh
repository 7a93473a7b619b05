#!/bin/sh
# Runs a Windows program under Wine in a prefix of the project's own (created
# on first use), without Wine's debug chatter and without the Mono and Gecko
# installers, which would try to download. The prefix's Wine server is let to
# end before returning: a server left running keeps the display it started
# with, and the next program (perhaps under another Xvfb) would inherit it.
: "${WINEPREFIX:=${HOME}/.wine-velmora}"
: "${WINEDEBUG:=-all}"
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
wine "$@"
code=$?
timeout 60 wineserver -w 2>/dev/null || timeout 30 wineserver -k 2>/dev/null
exit $code
