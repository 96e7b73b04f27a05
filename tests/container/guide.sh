#!/usr/bin/env bash
# The container guide (docs/containers.md) run as an operator copies it,
# block by block in the order written, with tests/system/guide.sh, as root.
# The guide's names (containers solvantrix-hub and
# solvantrix-hub-exporter, the volume solvantrix-data, the images' :latest
# tags, ports 27312 and 27313) are used as written, which they can be
# because everything runs apart from the machine's own: podman with an
# image store, volumes and containers of this run's own (a containers.conf
# and a storage.conf of its own), in a network namespace of its own, where
# the ports are free and the port publishing's NAT rules stay. The images
# are the ones this test built, copied into that store as :latest.
# Appends the runner's "ok"/"not ok" lines and its count to RESULTS.
# Usage: tests/container/guide.sh WORKDIR HUB_IMAGE EXPORTER_IMAGE RESULTS
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=${1:?usage: guide.sh WORKDIR HUB_IMAGE EXPORTER_IMAGE RESULTS}
hub_image=${2:?} exporter_image=${3:?} results=${4:?}
netns=solvantrix-guide-$$
rm -rf "$work"
mkdir -p "$work/storage" "$work/run" "$work/tmp" "$work/volumes"
work="$(cd "$work" && pwd)"

# The machine's own podman settings (run.sh's, whose last table is
# [engine]), and the store of this run's own.
cat "$CONTAINERS_CONF" >"$work/containers.conf"
printf 'static_dir = "%s"\ntmp_dir = "%s"\nvolume_path = "%s"\n' \
  "$work/storage/libpod" "$work/tmp" "$work/volumes" >>"$work/containers.conf"
printf '[storage]\ndriver = "overlay"\ngraphroot = "%s"\nrunroot = "%s"\n' "$work/storage" "$work/run" \
  >"$work/storage.conf"
own_store() { CONTAINERS_CONF=$work/containers.conf CONTAINERS_STORAGE_CONF=$work/storage.conf "$@"; }
in_ns() { nsenter --net="/run/netns/$netns" "$@"; }
# compose names its network after the tree's directory.
project=$(basename "$root")

cleanup() {
  if [ -e "/run/netns/$netns" ]; then
    (cd "$root" && own_store in_ns podman-compose down -v >/dev/null 2>&1)
    own_store in_ns podman rm -af -t 5 >/dev/null 2>&1
  fi
  own_store podman volume rm -af >/dev/null 2>&1
  own_store podman network rm -f "${project}_default" >/dev/null 2>&1
  own_store podman rmi -af >/dev/null 2>&1
  ip netns del "$netns" 2>/dev/null
  # Whatever podman left mounted below the store, then the store.
  findmnt -rno TARGET | grep -F "$work/" | sort -r | xargs -r umount -l 2>/dev/null
  rm -rf "$work/storage" "$work/run" "$work/tmp" "$work/volumes"
}
trap cleanup EXIT

# The images, as `make images` leaves them: localhost/NAME:latest.
for image in "$hub_image" "$exporter_image"; do
  name=${image%:*}
  podman save --format oci-archive -o "$work/image.tar" "$image" >/dev/null &&
    own_store podman load -q -i "$work/image.tar" >/dev/null &&
    own_store podman tag "$image" "$name:latest" || { echo "not ok guide_images: cannot copy $image" >>"$results"; exit 1; }
  rm -f "$work/image.tar"
done

ip netns add "$netns"
ip -n "$netns" link set lo up
# The runner and every block and check it runs are in the namespace, with
# this run's store; the declared table takes sudo away (see there).
grep -v '^#' "$root/tests/container/guide-substitutions" >"$work/substitutions"
own_store in_ns bash "$root/tests/system/guide.sh" "$root/docs/containers.md" docs/containers.md "$root" \
  "$results" "$work/guide.log" "$work/substitutions"
