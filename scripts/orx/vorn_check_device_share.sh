#!/bin/sh
# Stand-in: as vorn_check_device.sh, under its own name.
# Read in, not started: one shell for both names.
VORN_STUB_NAME=vorn_check_device_share.sh
. "${0%/*}/vorn_check_device.sh"
