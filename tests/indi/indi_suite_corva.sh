# The checks of indi_corva_ccd's own behaviour, run by indi_suite.sh after the
# standard ones on a connected simulated Corva-B (1530 x 1020 imaging CCD).
# shellcheck shell=bash

# ---- the image ---------------------------------------------------------------------
keywords() {
  local k
  for k in EXPTIME EXPOSURE DATE-OBS IMAGETYP INSTRUME XBINNING YBINNING XPIXSZ YPIXSZ GAIN \
           EGAIN PEDESTAL XORGSUBF YORGSUBF CCDNAME READMODE READOUTM ROWORDER; do
    [ -n "$(key light.fits "$k")" ] || { echo "no $k"; return 1; }
  done
  [ "$(key light.fits PEDESTAL)" = -100 ] && [ "$(key light.fits ROWORDER)" = TOP-DOWN ] &&
    key light.fits INSTRUME | grep -q Corva-B
}
check "the image has the keywords corva-capture writes, READOUTM and ROWORDER" keywords
uncalibrated() {
  ! get CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE && [ -z "$(key light.fits CCD-TEMP)" ]
}
check "without a calibration: no CCD_TEMPERATURE and no CCD-TEMP" uncalibrated
origin() {
  frame 100 50 400 300 2 200 150 && [ "$(key frame.fits XORGSUBF)" = 50 ] &&
    [ "$(key frame.fits YORGSUBF)" = 25 ] && frame 0 0 "$width" "$height" 1 "$width" "$height"
}
check "a subframe's origin in binned pixels" origin
readout_mode() {
  setprop "$device.CORVA_READOUT_MODE.MODE_1=On" &&
    eval_true "$(prop CCD_BINNING.HOR_BIN)==2 && $(prop CCD_BINNING.VER_BIN)==2" &&
    p set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 blob mode1.fits >/dev/null &&
    size mode1.fits $((width / 2)) $((height / 2)) && [ "$(key mode1.fits READOUTM)" = 1 ] &&
    setprop "$device.CORVA_READOUT_MODE.MODE_0=On" &&
    eval_true "$(prop CCD_BINNING.HOR_BIN)==1"
}
check "a readout mode chosen by its switch sets the binning" readout_mode

# ---- abort during the readout ---------------------------------------------------------
# The countdown reaches 0 when the readout begins; a full frame takes the
# bench far longer than the abort takes to arrive.
abort_readout() {
  p --timeout 5 send CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.2 below CCD_EXPOSURE CCD_EXPOSURE_VALUE 0 \
    set CCD_ABORT_EXPOSURE ABORT=On message "readout stopped after line" no-blob 1 >abort.out ||
    return 1
  cat abort.out
  local stopped asked
  stopped=$(sed -n 's/.*stopped after line \([0-9]*\) of.*/\1/p' abort.out | head -1)
  asked=$(sed -n 's/.*the abort came after line \([0-9]*\)\..*/\1/p' abort.out | head -1)
  [ -n "$stopped" ] && [ -n "$asked" ] &&
    [ $((stopped - asked)) -ge 0 ] && [ $((stopped - asked)) -le 1 ] || return 1
  eval_true "$(prop CCD_EXPOSURE._STATE)!=2" && p set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 blob after.fits
}
check "abort during the readout stops it within one line" abort_readout

# ---- guiding -----------------------------------------------------------------------------
# pulse PROPERTY ASSIGNMENTS LOW HIGH: Busy, then Ok after LOW to HIGH seconds.
# The pulse ends on the camera's clock, which the port traffic of the status
# queries moves on a little faster than the wall clock.
pulse() {
  p --timeout 8 set "$1" "$2" >pulse.out
  cat pulse.out
  read -r _ first second seconds < <(grep "^$1 " pulse.out)
  [ "$first" = Busy ] && [ "$second" = Ok ] && within "$seconds" "$3" "$4"
}
check "a guide pulse stays Busy until it has ended, then Ok" \
  pulse TELESCOPE_TIMED_GUIDE_NS TIMED_GUIDE_N=500,TIMED_GUIDE_S=0 0.45 1.5
check "a pulse longer than the relays time at once" \
  pulse TELESCOPE_TIMED_GUIDE_WE TIMED_GUIDE_W=3000,TIMED_GUIDE_E=0 2.7 4.5
both_axes() {
  p send TELESCOPE_TIMED_GUIDE_WE TIMED_GUIDE_W=400,TIMED_GUIDE_E=0 || return 1
  pulse TELESCOPE_TIMED_GUIDE_NS TIMED_GUIDE_N=0,TIMED_GUIDE_S=700 0.65 1.8 &&
    eval_true "$(prop TELESCOPE_TIMED_GUIDE_WE._STATE)==1"
}
check "both axes pulse at once" both_axes
check "on the wall clock a pulse lasts what was asked, within 1 %" \
  pulse TELESCOPE_TIMED_GUIDE_NS TIMED_GUIDE_N=2000,TIMED_GUIDE_S=0 1.995 2.02
guide_during_readout() {
  p --timeout 8 send CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 below CCD_EXPOSURE CCD_EXPOSURE_VALUE 0 \
    set TELESCOPE_TIMED_GUIDE_NS TIMED_GUIDE_N=100,TIMED_GUIDE_S=0 blob during.fits >during.out ||
    return 1
  cat during.out
  local guided image
  guided=$(awk '/^TELESCOPE_TIMED_GUIDE_NS/ { print $NF }' during.out)
  image=$(awk '/^blob/ { print $4 }' during.out)
  grep -q "^TELESCOPE_TIMED_GUIDE_NS Busy Ok" during.out &&
    awk -v g="$guided" -v i="$image" 'BEGIN { exit !(g < i) }'
}
check "a guide pulse during a full-frame readout ends before the image" guide_during_readout

# ---- bad input: Alert, a message naming the limit, nothing changed ------------------------
refused() {  # refused PROPERTY ASSIGNMENTS TEXT
  alert "$1" "$2" && grep -q "message: .*$3" alert.out
}
check "a frame past the chip's edge names the edge" refused CCD_FRAME X=1500,WIDTH=100 "at most 1530"
check "the frame is as it was" eval_true "$(prop CCD_FRAME.X)==0 && $(prop CCD_FRAME.WIDTH)==$width"
check "binning 9 names the binnings offered" refused CCD_BINNING HOR_BIN=9,VER_BIN=9 "it reads 1 x 1"
check "a negative exposure names the range" refused CCD_EXPOSURE CCD_EXPOSURE_VALUE=-1 "0.01"
check "a guide pulse of 0 ms names the range" \
  refused TELESCOPE_TIMED_GUIDE_NS TIMED_GUIDE_N=0,TIMED_GUIDE_S=0 "1 to 60000 ms"
check "a guide pulse of an hour names the range" \
  refused TELESCOPE_TIMED_GUIDE_WE TIMED_GUIDE_W=3600000,TIMED_GUIDE_E=0 "1 to 60000 ms"
check "the kind cannot change while connected" refused CORVA_SIM_KIND LUMIO=On "Disconnect"
check "the kind is as it was" eval_true "$(prop CORVA_SIM_KIND.CORVA_B)==1"
check "the simulated mount cannot change while connected" \
  refused CORVA_SIM_MOUNT SEEING=1 "Disconnect"
check "the simulated mount is the default one" \
  eval_true "$(prop CORVA_SIM_MOUNT.GUIDE_RATE)==0.5 && $(prop CORVA_SIM_MOUNT.SEEING)==0.4"

# ---- the driver's own options: each defined once, the standard SIMULATION switch --------
options_once() {
  local name lines
  for name in SIMULATION CORVA_SIM_KIND CORVA_SIM_MOUNT CORVA_PORT CORVA_PORT_ACCESS \
              CORVA_CALIBRATION CORVA_LINEAR CORVA_RELAY_MAP CORVA_SHUTTER_CODES; do
    lines=$(timeout 5 indi_getprop -p "$port" -t 2 "$device.$name.*" | sort | uniq -d | wc -l)
    [ "$lines" = 0 ] || { echo "$name listed twice"; return 1; }
  done
  [ "$(get SIMULATION.ENABLE)" = On ] && ! get CORVA_CONNECTION.SIMULATED
}
check "each option is listed once; the camera is chosen by SIMULATION" options_once
check "the imaging CCD's longest exposure is the camera's" \
  refused CCD_EXPOSURE CCD_EXPOSURE_VALUE=200000 "167772.15"
check "the binning limits are what the readout modes deliver" \
  p limits CCD_BINNING HOR_BIN 1 3 limits CCD_BINNING VER_BIN 1 3 \
  limits GUIDER_BINNING HOR_BIN 1 2 limits GUIDER_BINNING VER_BIN 1 2
check "a binning within the limits that no mode delivers is refused" \
  refused GUIDER_BINNING HOR_BIN=1,VER_BIN=2 "it reads 1 x 1, 2 x 2"
wiring() {
  p set CORVA_RELAY_MAP NORTH=3,SOUTH=2,EAST=1,WEST=0 | grep -q "CORVA_RELAY_MAP .*Ok" &&
    refused CORVA_RELAY_MAP NORTH=1 "each of the relays 0 to 3" &&
    eval_true "$(prop CORVA_RELAY_MAP.NORTH)==3" &&
    refused CORVA_SHUTTER_CODES DARK=4 "outside 0 to 3" &&
    p set CORVA_SHUTTER_CODES DARK=3 | grep -q "CORVA_SHUTTER_CODES .*Ok" &&
    p set CORVA_RELAY_MAP NORTH=0,SOUTH=1,EAST=2,WEST=3 set CORVA_SHUTTER_CODES DARK=2 >/dev/null
}
check "the relay map and the shutter codes: set, and refused when not valid" wiring

# ---- hostile and careless clients: refused, and the driver lives on ---------------------
# raw PROPERTY-TYPE NAME MEMBER VALUE: one member of one property, as XML.
# xml Switch|Number|Text PROPERTY MEMBER=VALUE...: a client's new values as
# the XML that goes to the driver.
xml() {
  local kind=$1 name=$2 out a
  shift 2
  out="<new${kind}Vector device=\"$device\" name=\"$name\">"
  for a in "$@"; do out+="<one${kind} name=\"${a%%=*}\">${a#*=}</one${kind}>"; done
  printf '%s</new%sVector>\n' "$out" "$kind"
}
raw() { p raw "$(xml "$1" "$2" "$3=$4")" sleep 0.3 >/dev/null; }
# alone HOME: the driver on its own, as indiserver runs it, reading its
# messages from standard input. What the client library still holds at the
# exit is its own, and not counted as a leak.
alone() { HOME=$1 ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" timeout 30 "$driver"; }
alive() { eval_true "$(prop CONNECTION._STATE)>=0"; }
hostile_switch() {
  raw Switch CORVA_READOUT_MODE MODE_99 On && alive &&
    eval_true "$(prop CORVA_READOUT_MODE._STATE)==3 && $(prop CORVA_READOUT_MODE.MODE_0)==1" &&
    raw Switch CORVA_READOUT_MODE MODE_0 Off && eval_true "$(prop CORVA_READOUT_MODE.MODE_0)==1" &&
    raw Switch CCD_FRAME_TYPE FRAME_NONE On && alive &&
    p set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 blob hostile.fits >/dev/null &&
    [ "$(key hostile.fits NAXIS1)" = "$width" ]
}
check "a switch with no such member, or none left On, is refused and nothing breaks" hostile_switch
hostile_numbers() {
  raw Number GUIDER_FRAME X nan && eval_true "$(prop GUIDER_FRAME._STATE)==3" &&
    raw Number CORVA_RAW_SETPOINT SETPOINT 4096 && eval_true "$(prop CORVA_RAW_SETPOINT._STATE)==3" &&
    raw Number CORVA_LINEAR C_PER_UNIT 0 && eval_true "$(prop CORVA_LINEAR._STATE)==3" &&
    raw Number CORVA_THERMISTOR BETA_K -1 && eval_true "$(prop CORVA_THERMISTOR._STATE)==3" &&
    raw Number CCD_EXPOSURE CCD_EXPOSURE_VALUE inf && alive &&
    eval_true "$(prop CORVA_THERMISTOR.BETA_K)==3950 && $(prop CORVA_RAW_SETPOINT.SETPOINT)!=4096"
}
check "NaN, infinity and values out of range are refused and change nothing" hostile_numbers
long_text() {
  raw Text CORVA_PORT PORT "@70000" && alive && eval_true "$(prop CORVA_PORT._STATE)==3" &&
    [ "$(get CORVA_PORT.PORT | wc -c)" -lt 100 ]
}
check "a 70,000-character text is refused before it is stored or echoed" long_text
unbinnable_frame() {
  setprop "$device.CCD_FRAME.X;Y;WIDTH;HEIGHT=10;10;1;1" &&
    eval_true "$(prop CCD_FRAME.WIDTH)==1" &&
    setprop "$device.CCD_BINNING.HOR_BIN;VER_BIN=2;2" &&
    eval_true "$(prop CCD_BINNING.HOR_BIN)==2" || return 1
  p --timeout 3 set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 no-blob 0.5 >unbinnable.out
  cat unbinnable.out
  grep -q "^CCD_EXPOSURE .*Alert" unbinnable.out &&
    setprop "$device.CCD_BINNING.HOR_BIN;VER_BIN=1;1" &&
    frame 0 0 "$width" "$height" 1 "$width" "$height"
}
check "a 1 x 1 frame binned 2 x 2 is refused before the camera reads anything" unbinnable_frame
# The base class starts each next exposure of a loop as soon as the last
# image is uploaded, provided the upload takes less than the exposure.
fast_loop() {
  # A subframe, so that even a sanitizer build uploads within the exposure.
  setprop "$device.CCD_FRAME.X;Y;WIDTH;HEIGHT=0;0;256;256" &&
    eval_true "$(prop CCD_FRAME.WIDTH)==256" || return 1
  p --timeout 20 set CCD_FAST_TOGGLE INDI_ENABLED=On set CCD_FAST_COUNT FRAMES=3 \
    send CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.5 blob loop1.fits blob loop2.fits blob loop3.fits \
    >/dev/null || return 1
  p set CCD_FAST_TOGGLE INDI_DISABLED=On >/dev/null
  frame 0 0 "$width" "$height" 1 "$width" "$height" >/dev/null || return 1
  local f k
  for f in loop1.fits loop2.fits loop3.fits; do
    for k in CCDNAME GAIN EGAIN PEDESTAL READMODE READOUTM XORGSUBF YORGSUBF SWCREATE EXPOSURE; do
      [ -n "$(key "$f" "$k")" ] || { echo "$f has no $k"; return 1; }
    done
  done
}
check "every image of an exposure loop carries its own header" fast_loop
disconnect_mid_pulse() {
  p send TELESCOPE_TIMED_GUIDE_NS TIMED_GUIDE_N=3000,TIMED_GUIDE_S=0 sleep 0.2 \
    send CONNECTION DISCONNECT=On sleep 0.5 >/dev/null &&
    alive && eval_true "$(prop CONNECTION.DISCONNECT)==1" && connects &&
    eval_true "$(prop TELESCOPE_TIMED_GUIDE_NS._STATE)!=2"
}
check "a disconnect during a guide pulse ends the pulse; the driver lives on" disconnect_mid_pulse
disconnect_mid_exposure() {
  p send CCD_EXPOSURE CCD_EXPOSURE_VALUE=5 wait CCD_EXPOSURE Busy \
    send GUIDER_EXPOSURE GUIDER_EXPOSURE_VALUE=5 wait GUIDER_EXPOSURE Busy \
    send CONNECTION DISCONNECT=On sleep 0.5 >/dev/null && connects || return 1
  echo "after the reconnection: CCD_EXPOSURE $(get CCD_EXPOSURE._STATE)," \
    "GUIDER_EXPOSURE $(get GUIDER_EXPOSURE._STATE)"
  eval_true "$(prop CCD_EXPOSURE._STATE)!=2 && $(prop GUIDER_EXPOSURE._STATE)!=2" &&
    p set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 blob reconnected.fits >/dev/null
}
check "a disconnect during exposures ends them; the next connection starts clean" \
  disconnect_mid_exposure

hostile_kind() {
  setprop "$device.CONNECTION.DISCONNECT=On" && eval_true "$(prop CONNECTION.DISCONNECT)==1" &&
    raw Switch CORVA_SIM_KIND CORVA_Z On && eval_true "$(prop CORVA_SIM_KIND._STATE)==3" &&
    eval_true "$(prop CORVA_SIM_KIND.CORVA_B)==1" && connects &&
    [ "$(integer CCD_INFO.CCD_MAX_X)" = "$width" ]
}
check "a kind switch with no such member leaves the kind as it was" hostile_kind

# A storm of the above, round after round: exposures of both CCDs, pulses of
# both axes and hostile messages, cut off by a disconnection at a different
# moment each round. The driver must come out of it alive and clean.
storm() {
  local round
  for round in 1 2 3 4 5 6; do
    p send CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.2 send GUIDER_EXPOSURE GUIDER_EXPOSURE_VALUE=0.1 \
      send TELESCOPE_TIMED_GUIDE_NS TIMED_GUIDE_N=300,TIMED_GUIDE_S=0 \
      send TELESCOPE_TIMED_GUIDE_WE TIMED_GUIDE_W=0,TIMED_GUIDE_E=700 \
      raw "$(xml Switch CCD_FRAME_TYPE X=On)" raw "$(xml Number CCD_BINNING HOR_BIN=nan)" \
      sleep "0.$((round * 15))" send CONNECTION DISCONNECT=On sleep 0.2 >/dev/null || return 1
    connects || { echo "round $round: no reconnection"; return 1; }
  done
  eval_true "$(prop CCD_EXPOSURE._STATE)!=2 && $(prop GUIDER_EXPOSURE._STATE)!=2" &&
    eval_true "$(prop TELESCOPE_TIMED_GUIDE_NS._STATE)!=2 && $(prop TELESCOPE_TIMED_GUIDE_WE._STATE)!=2" &&
    p set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 blob storm.fits >/dev/null &&
    [ "$(key storm.fits NAXIS1)" = "$width" ]
}
check "a storm of exposures, pulses, hostile messages and disconnections" storm

# A configuration that is a pipe would block the driver for ever: it is not
# read, and the driver answers.
config_fifo() {
  mkdir -p fifohome/.indi && rm -f "fifohome/.indi/$device"_config.xml &&
    mkfifo "fifohome/.indi/$device"_config.xml || return 1
  { echo '<getProperties version="1.7"/>'; sleep 2; } | alone "$work/fifohome" >fifo.out 2>fifo.err
  local status=$?
  echo "exit status $status"
  cat fifo.err
  [ "$status" -lt 124 ] && grep -q "name='CONNECTION'" fifo.out &&
    grep -q "is not a regular file" fifo.err
}
check "a configuration that is a pipe is not read, and the driver answers" config_fifo

# The driver on its own, as indiserver runs it: its input ends (the server
# stopped) while a guide pulse runs. It must end by itself, not by a signal.
exit_mid_pulse() {
  { echo '<getProperties version="1.7"/>'; sleep 0.5; xml Switch CONNECTION CONNECT=On; sleep 1
    xml Number TELESCOPE_TIMED_GUIDE_NS TIMED_GUIDE_N=3000 TIMED_GUIDE_S=0; sleep 0.3; } |
    alone "$work" >/dev/null 2>exit.err
  local status=$?
  echo "exit status $status"
  grep "ERROR: AddressSanitizer\|runtime error" exit.err
  [ "$status" -lt 124 ] && ! grep -q "ERROR: AddressSanitizer\|runtime error" exit.err
}
check "the driver's input ends during a guide pulse: it exits cleanly" exit_mid_pulse

# ---- one announcement per connection ----------------------------------------------------
announced_once() {
  setprop "$device.CONNECTION.DISCONNECT=On" && eval_true "$(prop CONNECTION.DISCONNECT)==1" &&
    p connect sleep 1 count set DRIVER_INFO 0 count def TELESCOPE_TIMED_GUIDE_NS 1 \
      count def CCD_EXPOSURE 1 count def GUIDER_EXPOSURE 1
}
check "a connection announces the device once" announced_once

# ---- outputs -------------------------------------------------------------------------------
switched() { p set "$1" "$2" | grep -q "^$1 .*Ok"; }
check "fan off" switched CORVA_FAN FAN_OFF=On
check "LED off" switched CORVA_LED LED_OFF=On
cooler_switch() {
  p set CCD_COOLER COOLER_ON=On >cooler.out
  cat cooler.out
  grep -q "^CCD_COOLER Busy Ok" cooler.out && eval_true "$(prop CCD_COOLER._STATE)==1" &&
    p set CCD_COOLER COOLER_OFF=On >/dev/null && eval_true "$(prop CCD_COOLER._STATE)==0"
}
check "the cooler switch is Busy until the camera regulates, then Ok" cooler_switch

# ---- cooling with a calibration --------------------------------------------------------------
# A linear calibration: the ambient reading 1536 is 20 °C, each unit colder
# by 0.025 °C; -5 °C is the reading 2536, which the camera keeps to 16 counts.
celsius() { awk -v r="$1" 'BEGIN { print 58.4 - 0.025 * r }'; }
calibrate() {
  setprop "$device.CORVA_LINEAR.OFFSET_C;C_PER_UNIT=58.4;-0.025" &&
    setprop "$device.CORVA_CALIBRATION.CAL_LINEAR=On" &&
    eval_true "$(prop CCD_TEMPERATURE._STATE)>=0" 5 &&
    setprop "$device.CCD_TEMP_RAMP.RAMP_SLOPE=0" &&
    p send CCD_TEMPERATURE CCD_TEMPERATURE_VALUE=-5 || return 1
  if ! eval_true "$(prop CORVA_COOLING_RAW.SETPOINT)==2528 && $(prop CCD_COOLER.COOLER_ON)==1" 5 ||
    ! eval_true "$(prop CCD_TEMPERATURE._STATE)==2"; then
    echo "setpoint $(get CORVA_COOLING_RAW.SETPOINT), cooler $(get CCD_COOLER.COOLER_ON)," \
      "ramp $(get CCD_TEMP_RAMP.RAMP_SLOPE), CCD_TEMPERATURE $(get CCD_TEMPERATURE._STATE)"
    return 1
  fi
  sleep 1.5
  local reading shown power
  reading=$(get CORVA_COOLING_RAW.CCD_READING)
  shown=$(get CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE)
  power=$(get CCD_COOLER_POWER.CCD_COOLER_VALUE)
  echo "reading $reading shown $shown power $power"
  within "$(awk -v a="$shown" -v b="$(celsius "$reading")" 'BEGIN { print a - b }')" -0.5 0.5 &&
    within "$power" 0 100 && within "$reading" 1537 4095
}
check "cooling to -5 °C with a linear calibration" calibrate
calibrated_image() {
  p set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 blob cooled.fits >/dev/null || return 1
  echo "CCD-TEMP $(key cooled.fits CCD-TEMP) SET-TEMP $(key cooled.fits SET-TEMP)"
  within "$(key cooled.fits SET-TEMP)" -5.3 -4.7 && within "$(key cooled.fits CCD-TEMP)" -30 20
}
check "the calibrated image has CCD-TEMP and SET-TEMP" calibrated_image
check "a setpoint out of range names the range" \
  refused CCD_TEMPERATURE CCD_TEMPERATURE_VALUE=-300 "outside -50 to 50"
ramp() {
  setprop "$device.CCD_TEMP_RAMP.RAMP_SLOPE=4" &&
    p send CCD_TEMPERATURE CCD_TEMPERATURE_VALUE=-20 sleep 1 || return 1
  local setpoint
  setpoint=$(get CORVA_COOLING_RAW.SETPOINT)
  echo "setpoint $setpoint ($(celsius "$setpoint") °C) on the way to -20 °C"
  within "$setpoint" 0 3100
}
check "a setpoint ramp takes the cooler down in steps" ramp

# ---- upload to both ---------------------------------------------------------------------------
upload_both() {
  rm -rf uploads && mkdir uploads
  setprop "$device.UPLOAD_SETTINGS.UPLOAD_DIR;UPLOAD_PREFIX=$work/uploads;BOTH_XXX" &&
    setprop "$device.UPLOAD_MODE.UPLOAD_BOTH=On" || return 1
  p set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 blob both.fits >/dev/null || return 1
  setprop "$device.UPLOAD_MODE.UPLOAD_CLIENT=On"
  cmp both.fits uploads/BOTH_*.fits
}
check "upload mode both sends the image and saves the same file" upload_both
upload_to_full() {
  rm -rf uploads && mkdir uploads && ln -s /dev/full uploads/FULL.fits
  setprop "$device.UPLOAD_SETTINGS.UPLOAD_DIR;UPLOAD_PREFIX=$work/uploads;FULL" &&
    setprop "$device.UPLOAD_MODE.UPLOAD_LOCAL=On" || return 1
  p --timeout 5 set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 message "was not saved" >full.out
  local result=$?
  setprop "$device.UPLOAD_MODE.UPLOAD_CLIENT=On"
  cat full.out
  [ "$result" = 0 ] && eval_true "$(prop CCD_EXPOSURE._STATE)==3" && [ -L uploads/FULL.fits ]
}
check "a local copy that cannot be written is reported, not Ok" upload_to_full
# The driver on its own, saving its local copy to a full disk: a file system
# of 1 MiB, mounted for it alone in a mount namespace of its own (as root, or
# as a user mapped to root where the system lets users make namespaces). The
# copy is cut short, reported, and not left behind.
upload_full_disk() {
  mkdir -p small
  local as_root=()
  [ "$(id -u)" = 0 ] || as_root=(-r)
  if ! unshare "${as_root[@]}" -m sh -c "mount -t tmpfs -o size=1m tmpfs '$work/small'" 2>/dev/null; then
    echo "no mount namespace to be had here: not checked"
    return 0
  fi
  { echo '<getProperties version="1.7"/>'; sleep 0.5; xml Switch CONNECTION CONNECT=On; sleep 1
    xml Text UPLOAD_SETTINGS "UPLOAD_DIR=$work/small" UPLOAD_PREFIX=FULLDISK
    xml Switch UPLOAD_MODE UPLOAD_LOCAL=On; sleep 0.3
    xml Number CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1; sleep 3; } |
    unshare "${as_root[@]}" -m sh -c "mount -t tmpfs -o size=1m tmpfs '$work/small' &&
      HOME='$work/limited' ASAN_OPTIONS='${ASAN_OPTIONS:-}:detect_leaks=0' timeout 30 '$(command -v "$driver")';
      echo left: \$(ls '$work/small')" >fulldisk.out 2>fulldisk.err
  grep -o "The image was not saved[^']*" fulldisk.out | head -1
  grep "^left:" fulldisk.out
  grep -q "The image was not saved.*disk full.*removed" fulldisk.out && grep -qx "left:" fulldisk.out
}
check "a local copy on a full disk is reported and not left behind" upload_full_disk

# The driver on its own under a file-size limit: the base class's shared
# frame buffer cannot be had, so an image cannot be delivered. The exposure
# fails with a message, and the driver lives on until its input ends.
no_frame_buffer() {
  (
    ulimit -f 512
    { echo '<getProperties version="1.7"/>'; sleep 0.5; xml Switch CONNECTION CONNECT=On; sleep 1
      xml Number CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1; sleep 3; } |
      alone "$work/limited" >limited.out 2>limited.err
  )
  local status=$?
  echo "exit status $status"
  grep -o "There is no memory for the image[^']*" limited.out | head -1
  [ "$status" -lt 124 ] && grep -q "There is no memory for the image" limited.out
}
check "an image with no frame buffer to go to fails the exposure, not the driver" no_frame_buffer

# ---- the configuration, across a restart ------------------------------------------------------
save_config() {
  setprop "$device.CONNECTION.DISCONNECT=On" &&
    eval_true "$(prop CONNECTION.DISCONNECT)==1 && $(prop CONNECTION._STATE)!=2" &&
    p set CORVA_SIM_KIND LUMIO=On set CORVA_RELAY_MAP NORTH=1,SOUTH=0 \
      set CORVA_SHUTTER_CODES BIAS=3 >save.out || return 1
  cat save.out
  grep -q "^CORVA_SIM_KIND Ok" save.out && eval_true "$(prop CORVA_SIM_KIND.LUMIO)==1" &&
    p set CONFIG_PROCESS CONFIG_SAVE=On message "configuration saved"
}
check "the configuration is saved" save_config
stop_server
# The saved port made 70,000 characters long, as a damaged or hostile file
# might have it: refused at the restart before anything echoes it.
config="$HOME/.indi/${device}_config.xml"
sed -i "s|/dev/parport0|$(head -c 70000 /dev/zero | tr '\0' x)|" "$config"
start_server || exit 1
loaded() {
  local kind calibration offset
  eval_true "$(prop CORVA_SIM_KIND.LUMIO)==1" 3
  kind=$(get CORVA_SIM_KIND.LUMIO)
  calibration=$(get CORVA_CALIBRATION.CAL_LINEAR)
  offset=$(get CORVA_LINEAR.OFFSET_C)
  echo "before connecting: Lumio $kind, linear calibration $calibration, offset $offset"
  echo "kind state $(get CORVA_SIM_KIND._STATE), simulation $(get SIMULATION.ENABLE)"
  echo "relays north $(get CORVA_RELAY_MAP.NORTH) south $(get CORVA_RELAY_MAP.SOUTH)," \
    "bias code $(get CORVA_SHUTTER_CODES.BIAS)"
  [ "$(integer CORVA_RELAY_MAP.NORTH)" = 1 ] && [ "$(integer CORVA_RELAY_MAP.SOUTH)" = 0 ] &&
    [ "$(integer CORVA_SHUTTER_CODES.BIAS)" = 3 ] || return 1
  [ "$kind" = On ] && [ "$calibration" = On ] && within "$offset" 58.39 58.41 && connects || return 1
  echo "connected: $(integer CCD_INFO.CCD_MAX_X) pixels across, ramp $(get CCD_TEMP_RAMP.RAMP_SLOPE)"
  [ "$(integer CCD_INFO.CCD_MAX_X)" != "$width" ] && within "$(get CCD_TEMP_RAMP.RAMP_SLOPE)" 3.9 4.1
}
check "after a restart: the kind, the calibration, the wiring and the ramp as saved" loaded
check "a 70,000-character text in the configuration is refused" \
  eval_true "$(prop CORVA_PORT._STATE)==3 && $(prop CONNECTION._STATE)>=0"
lumio_frame() {
  local w h
  w=$(integer CCD_INFO.CCD_MAX_X)
  h=$(integer CCD_INFO.CCD_MAX_Y)
  p set CCD_EXPOSURE CCD_EXPOSURE_VALUE=0.1 blob lumio.fits >/dev/null && size lumio.fits "$w" "$h" &&
    key lumio.fits INSTRUME | grep -q Lumio
}
check "a Lumio frame" lumio_frame

# ---- the port ----------------------------------------------------------------------------------
# No parallel port here: the connection names the device and the remedy.
port_choice() {
  setprop "$device.CONNECTION.DISCONNECT=On" &&
    eval_true "$(prop CONNECTION.DISCONNECT)==1" &&
    p set SIMULATION DISABLE=On set CORVA_PORT "PORT=$work/no-port" || return 1
  p --timeout 5 set CONNECTION CONNECT=On >port.out
  cat port.out
  grep -q "message: .*$work/no-port.*ppdev" port.out && eval_true "$(prop CONNECTION.CONNECT)==0"
}
check "a port that is not there: the connection says why and what to do" port_choice
direct_choice() {
  p set CORVA_PORT_ACCESS DIRECT=On >/dev/null || return 1
  p --timeout 5 set CONNECTION CONNECT=On >port.out
  cat port.out
  p set CORVA_PORT_ACCESS AUTO=On >/dev/null
  grep -q "message: .*no base address for $work/no-port" port.out &&
    eval_true "$(prop CONNECTION.CONNECT)==0"
}
check "direct access to a port the kernel gives no base for names the base to give" direct_choice
