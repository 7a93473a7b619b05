#!/bin/sh
# Runs a Windows program under Wine in a prefix of the project's own (created
# on first use), without Wine's debug chatter and without the Mono and Gecko
# installers, which would try to download.
: "${WINEPREFIX:=${HOME}/.wine-velmora}"
: "${WINEDEBUG:=-all}"
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
exec wine "$@"
