#!/bin/sh
# Stand-in: as vorn_mdadm_admin.sh, under its own name.
VORN_STUB_NAME=vorn_mdadm_admin_share.sh exec "$(dirname "$0")/vorn_mdadm_admin.sh" "$@"
