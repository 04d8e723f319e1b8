#!/usr/bin/env bash
# The drivers of real PCs in the network boot environment: reads the built initrd.img (a
# gzip-compressed newc archive) and fails naming every driver that is neither a module in it
# nor built into its kernel, every module whose dependency is missing, and every module that
# /init would not load, or would load before one it depends on; and when its size would
# hide an initramfs put after it.
#   bash drivers_test.sh INITRD
set -euo pipefail
initrd="${1:?usage: drivers_test.sh INITRD}"
[ -f "$initrd" ] || { echo "FAIL: $initrd is not built (target bootenv)"; exit 1; }
initrd="$(cd "$(dirname "$initrd")" && pwd)/${initrd##*/}"

# Disk controllers (NVMe, AHCI, Intel VMD, the RAID and SAS cards of servers) and network cards.
required=(
    nvme ahci vmd megaraid_sas mpt3sas smartpqi hpsa
    igc e1000e igb ixgbe i40e ice r8169 tg3 bnxt_en mlx5_core atlantic
)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# UEFI's kernel loader puts the per-PC initramfs right after this one, unpadded; the kernel
# finds an archive only at a multiple of 4 bytes.
size="$(stat -c %s "$initrd")"
[ $((size % 4)) -eq 0 ] ||
    fail "$initrd is $size bytes, not a multiple of 4: an initramfs after it is not found"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Zeros after the compressed archive are its padding (gzip: status 2, a warning).
(cd "$work" && { gzip -dcq "$initrd" || [ $? -eq 2 ]; } |
    cpio -id --quiet --no-absolute-filenames 2>/dev/null)

name() { local b="${1##*/}"; b="${b%.ko}"; echo "${b//-/_}"; }
declare -A have=() builtin=() position=()
while IFS= read -r -d '' ko; do
    have[$(name "$ko")]="$ko"
done < <(find "$work/lib/modules" -name '*.ko' -print0 2>/dev/null)
for f in "$work"/lib/modules/*/modules.builtin; do
    [ -f "$f" ] || continue
    while read -r path; do builtin[$(name "$path")]=1; done <"$f"
done
i=0
if [ -f "$work/etc/modules.order" ]; then
    while read -r path; do
        position[$(name "$path")]=$i
        i=$((i + 1))
    done <"$work/etc/modules.order"
fi

for m in "${required[@]}"; do
    if [ -n "${have[$m]:-}" ]; then
        echo "ok: $m (${have[$m]#"$work"})"
    elif [ -n "${builtin[$m]:-}" ]; then
        echo "ok: $m (built into the kernel)"
    else
        fail "the driver $m is missing from $initrd"
    fi
done
for m in "${!have[@]}"; do
    [ -n "${position[$m]:-}" ] || fail "the module $m is not in /etc/modules.order: /init never loads it"
    deps="$(modinfo -F depends "${have[$m]}" 2>/dev/null || true)"
    for d in ${deps//,/ }; do
        d="${d//-/_}"
        if [ -n "${have[$d]:-}" ]; then
            [ "${position[$d]:-0}" -lt "${position[$m]:-0}" ] ||
                fail "the module $m is loaded before its dependency $d"
        elif [ -z "${builtin[$d]:-}" ]; then
            fail "the module $m needs $d, which is missing"
        fi
    done
done
echo "${#have[@]} modules in $initrd, $failures failures"
[ "$failures" -eq 0 ]
