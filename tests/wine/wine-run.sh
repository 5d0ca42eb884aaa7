#!/bin/sh
# Runs a Windows program of the build under Wine, in the prefix that the test
# suite prepared (wine-prefix.sh), with Wine's own messages off.
set -e
: "${WINEPREFIX:?WINEPREFIX names the prefix that wine-prefix.sh prepared}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
