#!/bin/busybox sh
# /init of the load test's initramfs: runs /plan, one step a line, and reports
# "VMTEST PASS" or "VMTEST FAIL: why" on the console before powering off.
#
#   load MODULE             insmod, must succeed
#   refuse MODULE           insmod, must fail (a missing dependency)
#   patch MODULE            insmod a live patch and wait until it is in force
#   disable MODULE          disable a live patch and wait until it is gone
#   unload MODULE           rmmod
#   expect OBJECT ANSWER    run OBJECT's trigger; who answered must be ANSWER
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys

fail() {
	echo "VMTEST FAIL: $*"
	poweroff -f
	sleep 10
}

# Waits (up to 60 s) until the patch's transition is over; gone counts as over.
settle() {
	n=0
	while [ -e /sys/kernel/livepatch/$1/transition ] && [ "$(cat /sys/kernel/livepatch/$1/transition 2>/dev/null)" = 1 ]; do
		n=$((n + 1))
		[ $n -gt 300 ] && fail "$1: transition did not end"
		usleep 200000
	done
}

while read -r verb a b; do
	case "$verb" in '' | '#'*) continue ;; esac
	case "$verb" in
	load) insmod /modules/$a.ko || fail "load $a" ;;
	refuse) insmod /modules/$a.ko 2>/dev/null && fail "$a loaded, but must be refused" ;;
	patch)
		insmod /modules/$a.ko || fail "patch $a"
		settle $a
		[ "$(cat /sys/kernel/livepatch/$a/enabled)" = 1 ] || fail "$a not enabled"
		;;
	disable)
		echo 0 >/sys/kernel/livepatch/$a/enabled || fail "disable $a"
		settle $a
		n=0
		while [ -e /sys/kernel/livepatch/$a ]; do
			n=$((n + 1))
			[ $n -gt 300 ] && fail "$a still there after disabling"
			usleep 200000
		done
		;;
	unload) rmmod $a || fail "unload $a" ;;
	expect)
		echo 1 >/sys/module/$a/parameters/trigger || fail "trigger $a"
		got=$(cat /sys/module/$a/parameters/answer)
		[ "$got" = "$b" ] || fail "$a answered '$got', expected '$b'"
		;;
	*) fail "unknown step '$verb'" ;;
	esac
	echo "VMTEST step: $verb $a $b"
done </plan

echo "VMTEST PASS"
poweroff -f
sleep 10
