#!/bin/sh
# check_modinfo.sh MODULE.ko DEPENDS: the module is a live patch (livepatch=Y),
# licensed GPL, and depends on exactly the modules named (comma-separated, in any
# order; empty for none).
set -u
PATH=$PATH:/sbin:/usr/sbin
ko=$1
want=$2
[ -f "$ko" ] || { echo "no module $ko (was the kernel build skipped?)"; exit 1; }
field() { modinfo -F "$1" "$ko"; }
sorted() { echo "$1" | tr ',' '\n' | sed '/^$/d' | sort | tr '\n' ','; }
fail=0
[ "$(field livepatch)" = "Y" ] || { echo "$ko: livepatch is '$(field livepatch)', not Y"; fail=1; }
[ "$(field license)" = "GPL" ] || { echo "$ko: license is '$(field license)', not GPL"; fail=1; }
[ "$(sorted "$(field depends)")" = "$(sorted "$want")" ] ||
	{ echo "$ko: depends '$(field depends)', expected '$want'"; fail=1; }
[ $fail -eq 0 ] && echo "$ko: livepatch=Y license=GPL depends='$(field depends)'"
exit $fail
