#!/usr/bin/env bash
# Adds the signed boot chain to the network boot environment, for UEFI PCs with Secure Boot on:
#   bash scripts/bootenv-signed.sh OUTDIR
# OUTDIR is the boot environment bootenv.sh made (its vmlinuz must be there). It receives
#   shimx64.efi   Debian's shim signed by the UEFI CA PCs are sold with trusting
#                 (shim-signed: /usr/lib/shim/shimx64.efi.signed)
#   grubx64.efi   Debian's signed network GRUB (grub-efi-amd64-signed:
#                 grubnetx64.efi.signed), named as shim looks for it beside itself
#   signed-versions  the packages and versions these came from, and the kernel's
# The packages are fetched with `apt-get download` into the cache bootenv.sh uses (once: a
# package already there is used again) and unpacked with dpkg-deb -x; nothing is installed.
# Every image, the kernel too, must carry a signature (`sbverify --list`, sbsigntool): an
# unsigned file here would only show on a PC that refuses it.
set -euo pipefail

out="${1:?usage: bootenv-signed.sh OUTDIR}"
out="$(cd "$out" && pwd)"
cache="${KESTRANE_BOOTENV_CACHE:-$out/cache}"
mkdir -p "$cache"

need() { command -v "$1" >/dev/null 2>&1 || { echo "bootenv: $1 is missing ($2)" >&2; exit 1; }; }
need dpkg-deb dpkg
need sbverify sbsigntool
[ -f "$out/vmlinuz" ] || { echo "bootenv: no $out/vmlinuz (run bootenv.sh first)" >&2; exit 1; }

# The newest cached .deb of a package, downloaded when there is none of the version apt offers.
fetch() {
    local pkg="$1" want deb
    want="$(apt-cache policy "$pkg" 2>/dev/null | awk '/Candidate:/{print $2; exit}')"
    if [ -n "$want" ] && [ "$want" != "(none)" ]; then
        # Versions with an epoch are stored with %3a in the file name.
        deb="$cache/${pkg}_${want//:/%3a}_amd64.deb"
        if [ ! -f "$deb" ]; then
            echo "bootenv: downloading $pkg $want" >&2
            (cd "$cache" && apt-get download "$pkg=$want" >/dev/null 2>&1) ||
                { echo "bootenv: $pkg $want cannot be downloaded" >&2; exit 1; }
            find "$cache" -maxdepth 1 -name "${pkg}_*.deb" ! -name "$(basename "$deb")" -delete
        fi
    else
        deb="$(ls -t "$cache/${pkg}_"*.deb 2>/dev/null | head -n1 || true)"
    fi
    [ -n "$deb" ] && [ -f "$deb" ] ||
        { echo "bootenv: no $pkg package (run apt-get update, then this again)" >&2; exit 1; }
    echo "$deb"
}

shim_deb="$(fetch shim-signed)"
grub_deb="$(fetch grub-efi-amd64-signed)"

stamp="$(
    {
        echo "$shim_deb" "$grub_deb"
        sha256sum "${BASH_SOURCE[0]}" "$out/vmlinuz"
    } | sha256sum | cut -c1-64
)"
if [ -f "$out/shimx64.efi" ] && [ -f "$out/grubx64.efi" ] &&
    [ "$(cat "$out/signed-stamp" 2>/dev/null)" = "$stamp" ]; then
    exit 0
fi

work="$(mktemp -d "$out/signed.XXXXXX")"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$shim_deb" "$work/shim"
dpkg-deb -x "$grub_deb" "$work/grub"
shim="$work/shim/usr/lib/shim/shimx64.efi.signed"
grub="$work/grub/usr/lib/grub/x86_64-efi-signed/grubnetx64.efi.signed"
[ -f "$shim" ] || { echo "bootenv: $shim_deb holds no shimx64.efi.signed" >&2; exit 1; }
[ -f "$grub" ] || { echo "bootenv: $grub_deb holds no grubnetx64.efi.signed" >&2; exit 1; }

# The signer each image must name: shim the UEFI CA's, GRUB and the kernel Debian's.
signed() {
    local file="$1" issuer="$2" list
    list="$(sbverify --list "$file" 2>&1)" || true
    grep -q '^signature 1' <<<"$list" && grep -q "$issuer" <<<"$list" || {
        echo "bootenv: $file carries no signature by $issuer:" >&2
        echo "$list" >&2
        exit 1
    }
}
signed "$shim" "Microsoft Corporation UEFI CA"
signed "$grub" "Debian Secure Boot CA"
signed "$out/vmlinuz" "Debian Secure Boot CA"

version() { dpkg-deb -f "$1" Version; }
cp "$shim" "$work/shimx64.efi"
cp "$grub" "$work/grubx64.efi"
{
    echo "shim-signed $(version "$shim_deb") shimx64.efi"
    echo "grub-efi-amd64-signed $(version "$grub_deb") grubx64.efi"
    echo "linux-image $(cat "$out/kernel-version" 2>/dev/null || echo unknown) vmlinuz"
} >"$work/signed-versions"
mv "$work/shimx64.efi" "$work/grubx64.efi" "$work/signed-versions" "$out/"
echo "$stamp" >"$out/signed-stamp"
echo "bootenv: signed chain in $out: $(paste -sd';' "$out/signed-versions")"
