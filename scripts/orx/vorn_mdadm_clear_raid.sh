#!/bin/sh
# Stand-in: records the RAID action; nothing to change on a machine without md200.
. "${0%/*}/vorn_stub_lib.sh"
exit 0
