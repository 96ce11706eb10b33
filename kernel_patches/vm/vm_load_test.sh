#!/bin/sh
# vm_load_test.sh KERNEL_IMAGE MODULE_DIR PLAN WORK_DIR
#
# Boots the kernel image in a software-emulated virtual machine with a tiny
# initramfs (static busybox, the modules of MODULE_DIR, the plan and vm_init.sh
# as /init), where the plan's steps load, trigger, disable and unload modules in
# order. Passes when the guest reports "VMTEST PASS"; exit 77 (skipped) when the
# image, qemu, a static busybox or cpio is missing.
set -eu
image=$1
modules=$2
plan=$3
work=$4
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
[ -r "$image" ] || skip "no readable kernel image $image (scripts/setup installs it)"
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64"
command -v cpio >/dev/null || skip "no cpio"
busybox=/bin/busybox
[ -x $busybox ] && ! ldd $busybox >/dev/null 2>&1 || skip "no static busybox (busybox-static)"

rm -rf "$work"
mkdir -p "$work/root/bin" "$work/root/modules" "$work/root/proc" "$work/root/sys" "$work/root/dev"
cp $busybox "$work/root/bin/busybox"
cp "$modules"/*.ko "$work/root/modules/"
cp "$plan" "$work/root/plan"
cp "$here/vm_init.sh" "$work/root/init"
chmod +x "$work/root/init"
(cd "$work/root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.gz"

start=$(date +%s)
timeout 800 qemu-system-x86_64 -accel tcg -m 512 -smp 1 -nographic -no-reboot -monitor none \
	-kernel "$image" -initrd "$work/initramfs.gz" \
	-append "console=ttyS0 panic=-1 loglevel=4 rdinit=/init" >"$work/console.log" 2>&1 || true
end=$(date +%s)

grep -a "VMTEST" "$work/console.log" || true
echo "VM run: $((end - start)) s (console log: $work/console.log)"
if grep -aq "VMTEST PASS" "$work/console.log"; then
	exit 0
fi
echo "--- last lines of the console ---"
tail -n 40 "$work/console.log"
exit 1
