#!/bin/sh
# /init of the network boot environment: mounts the kernel's file systems, loads the network
# and disk drivers, brings the network up with DHCP, starts kestrane-agent with the job the
# engine handed over and acts on how it ended.
#
# The job comes from the kernel command line (kestrane.server=HOST:PORT
# kestrane.fingerprint=HEX64 kestrane.token=HEX64 kestrane.mac=HEX12); values missing there
# are read from /etc/kestrane/site.conf, which the engine's per-PC initramfs carries.
# kestrane.mode=register (or mode=register in site.conf) registers a new PC during a scan
# instead: the agent reads the hardware, shows the prompt screen on the PC's consoles and
# sends both to the engine.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run

say() { echo "kestrane: $*" >/dev/console 2>/dev/null || echo "kestrane: $*"; }
finish() {
    # $1: reboot or poweroff; the kernel would panic if /init ended.
    sync
    case "$1" in
    poweroff) poweroff -f ;;
    *) reboot -f ;;
    esac
    while true; do sleep 60; done
}

say "boot environment started ($(uname -r))"
while read -r module; do
    insmod "$module" 2>/dev/null
done </etc/modules.order

server="" fingerprint="" token="" mac="" mode=""
if [ -f /etc/kestrane/site.conf ]; then
    . /etc/kestrane/site.conf
    say "job handed over by the engine"
fi
for arg in $(cat /proc/cmdline); do
    case "$arg" in
    kestrane.server=*) server="${arg#*=}" ;;
    kestrane.fingerprint=*) fingerprint="${arg#*=}" ;;
    kestrane.token=*) token="${arg#*=}" ;;
    kestrane.mac=*) mac="${arg#*=}" ;;
    kestrane.mode=*) mode="${arg#*=}" ;;
    esac
done

# The card to use: the one with the hardware address of the job, else the first that gets an
# address.
lower_mac="$(echo "$mac" | tr 'A-F' 'a-f' | sed 's/../&:/g;s/:$//')"
ifaces=""
for dev in /sys/class/net/*; do
    name="${dev##*/}"
    [ "$name" = lo ] && continue
    if [ -n "$lower_mac" ] && [ "$(cat "$dev/address" 2>/dev/null)" = "$lower_mac" ]; then
        ifaces="$name $ifaces"
    else
        ifaces="$ifaces $name"
    fi
done
ip link set lo up
up=""
for attempt in 1 2 3; do
    for name in $ifaces; do
        ip link set "$name" up
        if udhcpc -i "$name" -s /etc/udhcpc.script -n -q -t 5 -T 2 >/dev/null 2>&1; then
            up="$name"
            break 2
        fi
    done
done
if [ -z "$up" ]; then
    say "no network card got an address; restarting in 30 seconds"
    sleep 30
    finish reboot
fi
say "network up on $up: $(ip -4 -o addr show dev "$up" | awk '{print $4}')"

if [ -z "$server" ] || [ -z "$fingerprint" ] || [ -z "$token" ] || [ -z "$mac" ]; then
    say "no job was handed over; restarting in 30 seconds"
    sleep 30
    finish reboot
fi
say "job for $mac from $server"
if [ ! -x /bin/kestrane-agent ]; then
    say "this boot environment has no kestrane-agent; restarting in 30 seconds"
    sleep 30
    finish reboot
fi

if [ "$mode" = register ]; then
    # Secure Boot's state is an EFI variable; the keys may come from the console, the PC's
    # own screen and keyboard, and the serial line.
    if [ -d /sys/firmware/efi/efivars ]; then
        mount -t efivarfs efivarfs /sys/firmware/efi/efivars 2>/dev/null
    fi
    set -- --register --prompt-input /dev/console
    for tty in /dev/tty1 /dev/ttyS0; do
        [ -c "$tty" ] && set -- "$@" --prompt-input "$tty"
    done
    say "registering $mac with $server"
    /bin/kestrane-agent --server "$server" --fingerprint "$fingerprint" --token "$token" \
        --mac "$mac" "$@" </dev/console >/dev/console 2>&1
    status=$?
    case "$status" in
    0)
        say "registered"
        say "the engine asks for no restart: the console stays open"
        exec /bin/sh </dev/console >/dev/console 2>&1
        ;;
    *)
        say "not registered (status $status); restarting in 10 seconds"
        ;;
    esac
    sleep 10
    finish reboot
fi

say "starting kestrane-agent for $mac with $server"
/bin/kestrane-agent --server "$server" --fingerprint "$fingerprint" --token "$token" --mac "$mac"
status=$?
# The agent carries out the restart choice of its job itself; it comes back only when the
# choice was to do nothing or when the job did not finish.
case "$status" in
0)
    say "job done"
    say "the job asks for no restart: the console stays open"
    exec /bin/sh </dev/console >/dev/console 2>&1
    ;;
1)
    say "job failed (status 1); restarting in 10 seconds"
    ;;
*)
    say "no job from $server (status $status); restarting in 10 seconds"
    ;;
esac
sleep 10
finish reboot
