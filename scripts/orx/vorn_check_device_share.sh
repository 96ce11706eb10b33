#!/bin/sh
# Stand-in: as vorn_check_device.sh, under its own name.
VORN_STUB_NAME=vorn_check_device_share.sh exec "$(dirname "$0")/vorn_check_device.sh" "$@"
