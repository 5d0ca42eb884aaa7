#!/usr/bin/env bash
# The INDI integration suite: starts indiserver with one driver on a free
# port and drives it over loopback as clients and users script INDI, with
# indi_setprop, indi_getprop, indi_eval and indi_probe (which receives the
# image blobs). indiserver 1.9.9 cannot bind to one address: the port is open
# on every interface of the machine for the suite's few seconds.
#
#   indi_suite.sh PROBE DRIVER DEVICE standard|corva
#
# "standard" runs the checks on the standard properties that every CCD driver
# answers (it is run against indi_simulator_ccd as well); "corva" adds the
# checks of our own driver's behaviour. Every wait is bounded, and the server
# (with its driver) is stopped on every way out of the script.
set -uo pipefail

probe=$1
driver=$2
device=$3
scope=$4

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server=""
stop_server() {
  if [ -n "$server" ]; then
    kill -TERM -- "-$server" 2>/dev/null
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$server" 2>/dev/null
    wait "$server" 2>/dev/null
    server=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 3' INT TERM HUP

# The drivers keep their configuration under $HOME/.indi: give them ours.
export HOME=$work
cd "$work" || exit 2

port=""
# Starts indiserver with the driver in a process group of its own. A port
# taken between choosing and binding it makes the server exit: try another.
start_server() {
  for _ in 1 2 3; do
    port=$("$probe" free-port) || return 1
    # The local socket is shared by every indiserver unless each names its own.
    # -d 0: a client the server finds behind still gets every image.
    setsid indiserver -r 0 -d 0 -p "$port" -u "$work/indiserver" "$driver" >>server.log 2>&1 &
    server=$!
    for _ in $(seq 50); do
      if timeout 3 indi_getprop -p "$port" -t 1 "$device.CONNECTION.CONNECT" >/dev/null 2>&1; then
        return 0
      fi
      kill -0 "$server" 2>/dev/null || break
      sleep 0.1
    done
    stop_server
  done
  echo "indiserver with $driver did not come up"; cat server.log
  return 1
}

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; [ -s out ] && sed 's/^/    /' out; }
# check NAME COMMAND...: the check passes when the command exits 0.
check() {
  local name=$1
  shift
  if "$@" >out 2>&1; then pass "$name"; else fail "$name"; fi
}

# indi_eval's -t and indi_getprop's -t count from the last message the server
# sent, and a driver that polls its cooling never falls silent: each of them
# runs under a timeout of its own.
p() { timeout 60 "$probe" --port "$port" --device "$device" "$@"; }
get() { timeout 5 indi_getprop -1 -p "$port" -t 2 "$device.$1"; }
setprop() { timeout 5 indi_setprop -p "$port" "$@"; }
eval_true() { timeout "$((${2:-3} + 1))" indi_eval -p "$port" -t "${2:-3}" -w "$1"; }
prop() { printf '"%s.%s"' "$device" "$1"; }
fits() { "$probe" fits "$1"; }
key() { fits "$1" | sed -n "s/^$2=//p" | head -1; }
# within VALUE LOW HIGH
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }

start_server || exit 1

# ---- connect -----------------------------------------------------------------
connects() { setprop "$device.CONNECTION.CONNECT=On" && eval_true "$(prop CONNECTION._STATE)==1" 10; }
check "connects" connects
integer() { printf '%.0f' "$(get "$1")"; }
width=$(integer CCD_INFO.CCD_MAX_X)
height=$(integer CCD_INFO.CCD_MAX_Y)
check "CCD_INFO gives the chip size" within "$width" 1 100000
check "the frame is the whole chip" [ "$(integer CCD_FRAME.WIDTH)" = "$width" ]

# ---- a 1 s light frame ---------------------------------------------------------
light() {
  p --timeout 10 send CCD_EXPOSURE CCD_EXPOSURE_VALUE=1 wait CCD_EXPOSURE Busy \
    below CCD_EXPOSURE CCD_EXPOSURE_VALUE 0.6 blob light.fits >light.out || return 1
  local seconds
  seconds=$(awk '/^blob/ { print $4 }' light.out)
  within "$seconds" 0.99 6 || { echo "image after $seconds s"; return 1; }
  eval_true "$(prop CCD_EXPOSURE._STATE)==1"
}
check "a 1 s light frame counts down and arrives" light
check "fitsverify accepts the image" fitsverify -q -e light.fits
check "cfitsio reads the image back" fits light.fits
size() { [ "$(key "$1" NAXIS1)" = "$2" ] && [ "$(key "$1" NAXIS2)" = "$3" ] && [ "$(key "$1" BITPIX)" = 16 ]; }
check "the image is the frame's size" size light.fits "$width" "$height"
header() {
  within "$(key light.fits EXPTIME)" 0.99 1.01 && [ "$(key light.fits XBINNING)" = 1 ] &&
    [ -n "$(key light.fits IMAGETYP)" ] && [ -n "$(key light.fits DATE-OBS)" ]
}
check "the header has the exposure, binning, type and date" header

# ---- binned and subframed -------------------------------------------------------
frame() {  # frame X Y W H BIN EXPECTED_W EXPECTED_H
  setprop "$device.CCD_BINNING.HOR_BIN;VER_BIN=$5;$5" || return 1
  eval_true "$(prop CCD_BINNING._STATE)==1 && $(prop CCD_BINNING.HOR_BIN)==$5" || return 1
  setprop "$device.CCD_FRAME.X;Y;WIDTH;HEIGHT=$1;$2;$3;$4" || return 1
  eval_true "$(prop CCD_FRAME._STATE)!=3 && $(prop CCD_FRAME.WIDTH)==$3" || return 1
  p set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 blob frame.fits >/dev/null || return 1
  local w h
  w=$(key frame.fits NAXIS1)
  h=$(key frame.fits NAXIS2)
  echo "image $w x $h"
  [ "$w" = "$6" ] && [ "$h" = "$7" ]
}
check "binned 2 x 2: half the size" frame 0 0 "$width" "$height" 2 $((width / 2)) $((height / 2))
check "a subframe binned 2 x 2" frame 100 50 400 300 2 200 150
check "a subframe unbinned" frame 100 50 400 300 1 400 300
check "the whole frame again" frame 0 0 "$width" "$height" 1 "$width" "$height"

# ---- abort ------------------------------------------------------------------------
abort_exposure() {
  p --timeout 5 send CCD_EXPOSURE CCD_EXPOSURE_VALUE=5 wait CCD_EXPOSURE Busy sleep 0.3 \
    set CCD_ABORT_EXPOSURE ABORT=On no-blob 1 set CCD_ABORT_EXPOSURE ABORT=On || return 1
  eval_true "$(prop CCD_EXPOSURE._STATE)!=2 && $(prop CCD_ABORT_EXPOSURE._STATE)!=2"
}
check "abort during the exposure, twice, leaves nothing Busy" abort_exposure
check "an exposure after the abort" p set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 blob after.fits

# ---- guide head while the primary integrates -------------------------------------
guide_head() {
  p --timeout 10 send CCD_EXPOSURE CCD_EXPOSURE_VALUE=2.5 wait CCD_EXPOSURE Busy \
    set GUIDER_EXPOSURE GUIDER_EXPOSURE_VALUE=0.2 blob guide1.fits CCD2 \
    set GUIDER_EXPOSURE GUIDER_EXPOSURE_VALUE=0.2 blob guide2.fits CCD2 \
    wait CCD_EXPOSURE Busy blob primary.fits >guide.out || return 1
  cat guide.out
  [ "$(key guide1.fits NAXIS1)" = "$(integer GUIDER_FRAME.WIDTH)" ] &&
    [ "$(key primary.fits NAXIS1)" = "$width" ]
}
if [ "$(get GUIDER_INFO.CCD_MAX_X 2>/dev/null)" != "" ]; then
  check "guide-head frames while the primary CCD integrates" guide_head
fi

# ---- bad input -------------------------------------------------------------------------
alert() {  # alert PROPERTY ASSIGNMENTS: the driver answers Alert
  p --timeout 3 refuse "$1" "$2" >alert.out
  local status=$?
  cat alert.out
  [ "$status" = 0 ] || echo "the probe exited with status $status"
  grep -q "^$1 .*Alert" alert.out
}
check "binning 9 is refused" alert CCD_BINNING HOR_BIN=9,VER_BIN=9
check "binning 0 is refused" alert CCD_BINNING HOR_BIN=0,VER_BIN=0
check "a negative exposure is refused" alert CCD_EXPOSURE CCD_EXPOSURE_VALUE=-1
check "a guide pulse of an hour is refused" alert TELESCOPE_TIMED_GUIDE_NS TIMED_GUIDE_N=3600000,TIMED_GUIDE_S=0
check "the binning is as it was" eval_true "$(prop CCD_BINNING.HOR_BIN)==1 && $(prop CCD_BINNING.VER_BIN)==1"

# ---- local upload ----------------------------------------------------------------------
upload_local() {
  mkdir -p uploads
  setprop "$device.UPLOAD_SETTINGS.UPLOAD_DIR;UPLOAD_PREFIX=$work/uploads;LOCAL_XXX" &&
    setprop "$device.UPLOAD_MODE.UPLOAD_LOCAL=On" || return 1
  p --timeout 5 set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 no-blob 0.5 || return 1
  setprop "$device.UPLOAD_MODE.UPLOAD_CLIENT=On"
  ls uploads/LOCAL_*.fits && fitsverify -q -e uploads/LOCAL_*.fits
}
check "upload mode local saves the image instead" upload_local

if [ "$scope" = corva ]; then
  # shellcheck source=indi_suite_corva.sh
  source "$here/indi_suite_corva.sh"
fi

stop_server
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
