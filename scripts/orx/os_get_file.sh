#!/bin/sh
# Stand-in: as os_put_file.sh, under its own name.
VORN_STUB_NAME=os_get_file.sh exec "$(dirname "$0")/os_put_file.sh" "$@"
