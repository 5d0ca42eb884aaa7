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
    mkdir -p "$prefix"
    # One server for the whole run, started before the prefix boots, so that
    # the system processes of the prefix come up once, here, and stay up
    # between the tests (which then start quickly, and leave nothing behind
    # that holds their output open). It ends by itself a minute after the
    # last program, should the cleanup not run.
    wineserver -p60 </dev/null >/dev/null 2>&1
    wineboot -i </dev/null >/dev/null 2>&1
    ;;
  cleanup)
    [ -d "$prefix" ] && wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine-prefix.sh setup|cleanup PREFIX" >&2
    exit 2
    ;;
esac
