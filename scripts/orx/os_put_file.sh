#!/bin/sh
# Stand-in of the file transfer between nodes: the nodes of a local cluster
# share one machine, so a transfer is a copy between node roots. The map
# <root>/ORX/script/nodes.map ("<address> <node root>" lines, written by the
# launcher) names the root of each address; an address it does not name is
# this node. A node's own directories, /ORX and /startup_disk, lie under its
# root; every other path of a node is the machine's, which the nodes share,
# so a path there is the same file on every node.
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
# Paths are absolute: a relative one names no place on another node.
case $src in /*) ;; *) exit 2 ;; esac
case $dest in /*) ;; *) exit 2 ;; esac
# The path of a node (its root in $1) as this script reaches it.
vorn_node_path() {
    case $2 in
        /ORX|/ORX/*|/startup_disk|/startup_disk/*) vorn_path=$1$2 ;;
        *) vorn_path=$2 ;;
    esac
}
case "$vorn_stub_name" in
    os_put_file.sh) vorn_node_path "$VORN_ROOT" "$src"; from=$vorn_path
                    vorn_node_path "${remote:-$VORN_ROOT}" "$dest"; to=$vorn_path ;;
    *) vorn_node_path "${remote:-$VORN_ROOT}" "$src"; from=$vorn_path
       vorn_node_path "$VORN_ROOT" "$dest"; to=$vorn_path ;;
esac
[ -f "$from" ] || exit 1
[ -d "$to" ] || mkdir -p "$to" || exit 1
# The copy is the last work: it takes the shell's place (no process is
# started for it beside the shell) and its exit status is the script's.
exec cp -p "$from" "$to/"
