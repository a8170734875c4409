#!/bin/sh
# Simulated USB Wi-Fi module behind the Wi-Fi script, for a device root.
#   sh wifi_model.sh ROOT LINE
# LINE is one command line the controller wrote for /opt/tarvel/wifi/wifi.sh.
# Only its command word is looked at; nothing of it is ever run. Answers go
# where the controller reads them:
#   apMode   <ROOT>/opt/tarvel/wifi/wifi_ap.sts from <ROOT>/sim/wifi/ap_result
#            (its first character; "0" when the file is absent: started)
#   scan     <ROOT>/tmp/wifilist.txt from <ROOT>/sim/wifi/networks ("SSID:signal"
#            lines; an empty list when absent)
#   stMode, disable, load, unLoad: the word into <ROOT>/sim/wifi/state
# A command word listed in <ROOT>/sim/wifi/mute (one a line) fails: the model
# exits 1 with no answer, as a script that found no module or crashed.
root=$1
line=$2
rest=${line#/opt/tarvel/wifi/wifi.sh }
cmd=${rest%% *}
mkdir -p "$root/sim/wifi" "$root/opt/tarvel/wifi" "$root/tmp"
if [ -f "$root/sim/wifi/mute" ] && grep -qx -- "$cmd" "$root/sim/wifi/mute"; then
  exit 1
fi
case "$cmd" in
  apMode)
    result=0
    [ -f "$root/sim/wifi/ap_result" ] && result=$(head -c 1 "$root/sim/wifi/ap_result")
    printf '%s\n' "${result:-0}" > "$root/opt/tarvel/wifi/wifi_ap.sts.new"
    mv "$root/opt/tarvel/wifi/wifi_ap.sts.new" "$root/opt/tarvel/wifi/wifi_ap.sts"
    ;;
  scan)
    if [ -f "$root/sim/wifi/networks" ]; then
      cp "$root/sim/wifi/networks" "$root/tmp/wifilist.txt.new"
    else
      : > "$root/tmp/wifilist.txt.new"
    fi
    mv "$root/tmp/wifilist.txt.new" "$root/tmp/wifilist.txt"
    ;;
  stMode|disable|load|unLoad)
    printf '%s\n' "$cmd" > "$root/sim/wifi/state"
    ;;
esac
