#!/bin/bash
# Runs in a chroot of the test system's root on the host, where systemd is not
# running, as in a container or a build chroot: the package's scripts must
# succeed, enable the unit and start nothing.
set -u
results=/systest/chroot-results
. /systest/checks.sh
set -x

unit_link=/etc/systemd/system/multi-user.target.wants/solvantrix-hub.service
nothing_started() { gone /var/lib/solvantrix-hub && gone /var/lib/private/solvantrix-hub; }

check chroot_install_succeeds dpkg -i "/systest/v1/solvantrix-hub_${v1}_amd64.deb"
check chroot_install_enables_unit test -L "$unit_link"
check chroot_install_makes_operators_group getent group solvantrix-hub-admin
check chroot_install_starts_nothing nothing_started
check chroot_upgrade_succeeds dpkg -i "/systest/v2/solvantrix-hub_${v2}_amd64.deb"
check chroot_upgrade_starts_nothing nothing_started
check chroot_remove_succeeds dpkg -r solvantrix-hub
check chroot_purge_succeeds dpkg -P solvantrix-hub
check chroot_purge_disables_unit gone "$unit_link"
echo done >>"$results"
