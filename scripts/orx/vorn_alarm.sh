#!/bin/sh
# Stand-in of the alarm script: records the call (for example
# "vorn_alarm.sh backup 1" raising the backup alarm, "... 2" clearing it);
# the alarm itself is the array's and has nothing to do here.
# Arguments: alarm-name action
. "${0%/*}/vorn_stub_lib.sh"
[ $# -ge 2 ] || exit 2
exit 0
