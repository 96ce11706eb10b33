#!/bin/sh
# Stand-in of the packing of an export: the files of the contents directory
# become the members of one gzip-compressed tar file, by their names alone,
# so the package unpacks flat into the directory given to tar -C.
# Arguments: contents-directory target-file
. "${0%/*}/vorn_stub_lib.sh"
[ $# -eq 2 ] || exit 2
dir=$1 target=$2
[ -d "$dir" ] || exit 1
case "$target" in
    /*) ;;
    *) exit 2 ;;
esac
cd "$dir" || exit 1
set --
for f in *; do
    # Only regular files are packed: a link or a directory is no member.
    if [ -f "$f" ] && [ ! -L "$f" ]; then
        set -- "$@" "$f"
    fi
done
[ $# -gt 0 ] || exit 1
rm -f "$target"
tar -czf "$target" -- "$@" || { rm -f "$target"; exit 1; }
exit 0
