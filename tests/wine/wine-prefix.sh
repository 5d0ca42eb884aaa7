#!/bin/sh
# The Wine prefix of one test run.
#   wine-prefix.sh setup PREFIX    a fresh prefix, booted once
#   wine-prefix.sh cleanup PREFIX  ends the prefix's wine server
set -e
what=$1
prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$what" in
  setup)
    if [ -d "$prefix" ]; then
      wineserver -k 2>/dev/null || true
      rm -rf "$prefix"
    fi
    mkdir -p "$(dirname "$prefix")"
    wineboot -i
    # A server that stays up between the tests of the run, so that no test
    # pays for its start; it ends by itself half a minute after the last one.
    wineserver -w
    wineserver -p30
    ;;
  cleanup)
    [ -d "$prefix" ] && wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine-prefix.sh setup|cleanup PREFIX" >&2
    exit 2
    ;;
esac
