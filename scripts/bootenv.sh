#!/usr/bin/env bash
# Makes the network boot environment every site's PCs boot into: the kernel and one initramfs.
#   bash scripts/bootenv.sh OUTDIR [AGENT]
# OUTDIR receives vmlinuz and initrd.img (and cache/ with the downloaded kernel package, or
# the folder KESTRANE_BOOTENV_CACHE names);
# AGENT is the static kestrane-agent put into the initramfs (without it the environment
# boots, brings the network up and reports that it has no agent).
#
# The kernel is the versioned package Debian's linux-image-amd64 depends on, fetched with
# `apt-get download` into OUTDIR/cache (once: a package already there is used again) and
# unpacked with dpkg-deb -x; nothing is installed on this machine. The initramfs holds
# busybox (busybox-static), the modules of common network cards and disk controllers with
# their dependencies (resolved by kmod's modprobe on the unpacked tree) and /init
# (scripts/bootenv-init.sh). It is rebuilt only when one of its inputs changed.
set -euo pipefail

out="${1:?usage: bootenv.sh OUTDIR [AGENT]}"
agent="${2:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
cache="${KESTRANE_BOOTENV_CACHE:-$out/cache}"
mkdir -p "$cache"

need() { command -v "$1" >/dev/null 2>&1 || { echo "bootenv: $1 is missing ($2)" >&2; exit 1; }; }
need dpkg-deb dpkg
need cpio cpio
need depmod kmod
[ -x /bin/busybox ] || { echo "bootenv: /bin/busybox is missing (busybox-static)" >&2; exit 1; }
file -L /bin/busybox 2>/dev/null | grep -q 'statically linked' ||
    ldd /bin/busybox 2>&1 | grep -q 'not a dynamic' ||
    { echo "bootenv: /bin/busybox is not static (install busybox-static)" >&2; exit 1; }

# The kernel package: the one the metapackage depends on now, or the newest one cached.
kpkg="$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')"
deb=""
if [ -n "$kpkg" ]; then
    deb="$(ls "$cache/${kpkg}_"*.deb 2>/dev/null | head -n1 || true)"
    if [ -z "$deb" ]; then
        # The machine's own package cache first, then the registry.
        deb="$(ls /var/cache/apt/archives/"${kpkg}_"*.deb 2>/dev/null | head -n1 || true)"
        if [ -n "$deb" ]; then
            cp "$deb" "$cache/"
        else
            echo "bootenv: downloading $kpkg"
            (cd "$cache" && apt-get download "$kpkg" >/dev/null)
        fi
        # Only the kernel in use is kept.
        find "$cache" -maxdepth 1 -name 'linux-image-*.deb' ! -name "${kpkg}_*" -delete
        deb="$(ls "$cache/${kpkg}_"*.deb | head -n1)"
    fi
else
    deb="$(ls -t "$cache"/linux-image-*-amd64_*.deb 2>/dev/null | head -n1 || true)"
fi
[ -n "$deb" ] && [ -f "$deb" ] || {
    echo "bootenv: no kernel package (run apt-get update, then this again)" >&2
    exit 1
}

# Rebuilt only when an input changed.
stamp="$(
    {
        echo "$deb"
        sha256sum "$here/bootenv.sh" "$here/bootenv-init.sh" /bin/busybox
        [ -z "$agent" ] || sha256sum "$agent"
    } | sha256sum | cut -c1-64
)"
if [ -f "$out/vmlinuz" ] && [ -f "$out/initrd.img" ] && [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp" ]; then
    exit 0
fi

work="$(mktemp -d "$out/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/kernel"
kver="$(ls "$work/kernel/lib/modules" | head -n1)"
[ -n "$kver" ] || { echo "bootenv: no modules in $deb" >&2; exit 1; }
cp "$work/kernel/boot/vmlinuz-$kver" "$work/vmlinuz"
depmod -b "$work/kernel" "$kver"

root="$work/root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,run,etc,mnt,usr/bin,usr/sbin,lib/modules,etc/kestrane}
cp /bin/busybox "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
    [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done

# Network cards and disk controllers found in common PCs, servers and virtual machines (Intel's
# VMD first: the NVMe and AHCI disks of many laptops sit behind it). A module this kernel does
# not have (or has built in) is left out; dependencies come first in the order. The kernel's
# list of built-in modules goes along, so the environment can tell the two apart.
modules=(
    virtio_pci virtio_net virtio_blk virtio_scsi
    e1000 e1000e igb igc ixgbe i40e ice r8169 tg3 bnx2 bnxt_en mlx5_core atlantic alx atl1c
    8139too
    vmd ahci ata_piix nvme sd_mod sr_mod mptsas megaraid_sas mpt3sas hpsa smartpqi
    efivarfs # Secure Boot's state is an EFI variable
)
mkdir -p "$root/lib/modules/$kver"
cp "$work/kernel/lib/modules/$kver/modules.builtin" "$root/lib/modules/$kver/" 2>/dev/null || true
: >"$root/etc/modules.order"
for m in "${modules[@]}"; do
    deps="$(modprobe -d "$work/kernel" -S "$kver" --show-depends "$m" 2>/dev/null || true)"
    while read -r kind path _; do
        [ "$kind" = insmod ] || continue
        rel="${path#"$work/kernel"}"
        mkdir -p "$root$(dirname "$rel")"
        [ -e "$root$rel" ] && continue
        cp "$path" "$root$rel"
        echo "$rel" >>"$root/etc/modules.order"
    done <<<"$deps"
done
# Compressed modules are unpacked here, so busybox's insmod loads them as they are.
while read -r rel; do
    case "$rel" in
    *.ko.xz) xz -d "$root$rel" ;;
    *.ko.zst) zstd -q -d --rm "$root$rel" ;;
    *.ko.gz) gzip -d "$root$rel" ;;
    esac
done <"$root/etc/modules.order"
sed -i -e 's/\.ko\.\(xz\|zst\|gz\)$/.ko/' "$root/etc/modules.order"

install -m 0755 "$here/bootenv-init.sh" "$root/init"
if [ -n "$agent" ]; then
    install -m 0755 "$agent" "$root/bin/kestrane-agent"
fi
# udhcpc's hook: set the address, the route and nothing else.
cat >"$root/etc/udhcpc.script" <<'EOF'
#!/bin/sh
case "$1" in
bound|renew)
    ip addr flush dev "$interface"
    ip addr add "$ip/${mask:-24}" dev "$interface"
    [ -z "$router" ] || ip route add default via "${router%% *}" dev "$interface"
    ;;
deconfig)
    ip addr flush dev "$interface"
    ip link set "$interface" up
    ;;
esac
exit 0
EOF
chmod 0755 "$root/etc/udhcpc.script"

(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet --owner=0:0 | gzip -9 -n) \
    >"$work/initrd.img"
# Padded with zeros to a multiple of 4 bytes: UEFI's kernel loader puts the per-PC initramfs
# right after this one, and the kernel looks for an archive only at such an offset (iPXE on
# BIOS pads by itself).
size="$(stat -c %s "$work/initrd.img")"
head -c $(((4 - size % 4) % 4)) /dev/zero >>"$work/initrd.img"
mv "$work/vmlinuz" "$out/vmlinuz"
mv "$work/initrd.img" "$out/initrd.img"
echo "$kver" >"$out/kernel-version"
echo "$stamp" >"$out/stamp"
echo "bootenv: $out/vmlinuz ($kver), $out/initrd.img ($(stat -c %s "$out/initrd.img") bytes)"
