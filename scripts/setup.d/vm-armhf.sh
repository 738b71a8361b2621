#!/usr/bin/env bash
# Device tier on armhf (tests/device/vm.sh --arch armhf): the guest's kernel,
# headers, CFI sources and user space are armhf Debian packages that cannot
# be installed beside the host's own (the kernel headers would pull in the
# armhf compiler in place of the host's, mtd-utils and busybox-static
# conflict with their amd64 twins). Their package files are fetched (not
# installed) into tests/device/cache/armhf, from which vm.sh unpacks them.
# Needs the armhf architecture in dpkg (scripts/setup.d/armhf.sh). Run only
# on demand: "scripts/setup vm-armhf" (the tier's prepare step, scripts/trial).
set -euo pipefail
cd "$(dirname "$0")/../.."
cache=tests/device/cache/armhf
mkdir -p "$cache"

kernel_pkg() {
    local dep
    dep=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
    echo "${dep#linux-image-}"
}
ver=$(kernel_pkg)
if [ -z "$ver" ]; then
    apt-get update -q >/dev/null || true
    ver=$(kernel_pkg)
fi
[ -n "$ver" ] || { echo "setup.d/vm-armhf.sh: no linux-image-armmp:armhf; the armhf device tier will skip" >&2; exit 0; }
major=$(echo "$ver" | cut -d. -f1,2)
# The kernel, its headers (and the common headers they include), the CFI
# sources, BusyBox, mtd-utils, fw_printenv, python3, dash, bash and
# coreutils (the sandbox board's mkboard, shell and helpers, for the armhf test programs run in the guest),
# the servers those tests start (nginx, tftpd-hpa, vsftpd with PAM, openssl
# for their certificates, useradd and chpasswd for vsftpd's user, mkenvimage
# and GNU cp for the campaigns)
# and the libraries they need.
pkgs=("linux-image-$ver:armhf" "linux-headers-$ver:armhf" "linux-headers-${ver%-armmp}-common"
      "linux-source-$major" busybox-static:armhf mtd-utils:armhf libubootenv-tool:armhf
      libubootenv0.1:armhf libiniparser1:armhf liblzo2-2:armhf libselinux1:armhf libpcre2-8-0:armhf
      libssl3:armhf libuuid1:armhf libzstd1:armhf zlib1g:armhf
      python3.11-minimal:armhf libpython3.11-minimal:armhf libpython3.11-stdlib:armhf libexpat1:armhf dash:armhf bash:armhf libtinfo6:armhf coreutils:armhf
      nginx:armhf tftpd-hpa:armhf vsftpd:armhf openssl:armhf passwd:armhf libpam0g:armhf libpam-modules:armhf
      libwrap0:armhf libcap2:armhf libaudit1:armhf libcap-ng0:armhf libsemanage2:armhf libsepol2:armhf
      libbz2-1.0:armhf libcrypt1:armhf u-boot-tools:armhf libacl1:armhf libattr1:armhf)
want=()
for p in "${pkgs[@]}"; do
    name=${p%%:*}
    ls "$cache/${name}_"*.deb >/dev/null 2>&1 || want+=("$p")
done
[ ${#want[@]} -gt 0 ] || exit 0
# A newer kernel ABI leaves the old package files behind: drop them.
rm -f "$cache"/linux-image-*.deb "$cache"/linux-headers-*.deb
for p in "${pkgs[@]}"; do
    case $p in linux-image-*|linux-headers-*) want+=("$p") ;; esac
done
mapfile -t want < <(printf '%s\n' "${want[@]}" | sort -u)
echo "setup: fetching the ARM guest's Debian package files into $cache (about 205 MiB in all:"
echo "setup: the armmp kernel, its headers and the kernel source for the tier's modules and CFI NOR"
echo "setup: drivers, the guest's user space), for the device-armhf tests and scripts/trial"
echo "setup: fetching ${want[*]}"
(cd "$cache" && apt-get download -q "${want[@]}") ||
    { apt-get update -q && (cd "$cache" && apt-get download -q "${want[@]}"); } ||
    echo "setup.d/vm-armhf.sh: could not fetch the armhf packages; the armhf device tier will skip" >&2
