#!/bin/sh
# Stand-in: as os_put_file.sh, under its own name.
# Read in, not started: one shell for both names.
VORN_STUB_NAME=os_get_file.sh
. "${0%/*}/os_put_file.sh"
