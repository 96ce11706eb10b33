#!/bin/sh
# Stand-in of the file transfer between nodes: the nodes of a local cluster
# share one machine, so a transfer is a copy between node roots. The map
# <root>/ORX/script/nodes.map ("<address> <node root>" lines, written by the
# launcher) names the root of each address; an address it does not name is
# this node.
# Arguments: address source-path destination-directory count
. "${0%/*}/vorn_stub_lib.sh"
[ $# -eq 4 ] || exit 2
addr=$1 src=$2 dest=$3
remote=""
if [ -f "$vorn_stub_dir/nodes.map" ]; then
    while read -r a r rest; do
        if [ "$a" = "$addr" ]; then
            remote=$r
            break
        fi
    done < "$vorn_stub_dir/nodes.map"
fi
case "$vorn_stub_name" in
    os_put_file.sh) from="$VORN_ROOT$src" ; to="${remote:-$VORN_ROOT}$dest" ;;
    *) from="${remote:-$VORN_ROOT}$src" ; to="$VORN_ROOT$dest" ;;
esac
[ -f "$from" ] || exit 1
[ -d "$to" ] || mkdir -p "$to" || exit 1
# The copy is the last work: it takes the shell's place (no process is
# started for it beside the shell) and its exit status is the script's.
exec cp -p "$from" "$to/"
