#!/bin/sh
# Stand-in: as vorn_mdadm_admin.sh, under its own name.
# Read in, not started: one shell for both names.
VORN_STUB_NAME=vorn_mdadm_admin_share.sh
. "${0%/*}/vorn_mdadm_admin.sh"
