#!/usr/bin/env bash
# Builds the two container images from this tree, with no base image: the
# hub's (its programs linked statically) and the exporter's (its program and
# just the shared libraries it loads, from a Debian root of this machine's
# release; needs root). Each root is made here as a tar file
# with fixed owners, modes and times, and added to an empty image, so two
# builds of one commit give the same images.
# Usage: build-images.sh WORKDIR TAG [OCIDIR]
#   WORKDIR  build directories and image roots (made afresh)
#   TAG      the images become localhost/solvantrix-hub:TAG and
#            localhost/solvantrix-hub-exporter:TAG
#   OCIDIR   if given, both images are also written there as OCI archives
#            (solvantrix-hub-VERSION.oci.tar, ...), loadable with
#            `podman load -i` or as oci-archive:FILE
# SOURCE_DATE_EPOCH, unless set, is the time of the last commit, and
# SOLVANTRIX_REVISION, for the images' label, the commit's name.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work=${1:?usage: build-images.sh WORKDIR TAG [OCIDIR]}
tag=${2:?usage: build-images.sh WORKDIR TAG [OCIDIR]}
oci_out=${3:-}
jobs=${JOBS:-$(nproc)}
version=$(sed -n 's/^project(solvantrix_hub VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
revision=${SOLVANTRIX_REVISION:-$(git -C "$root" rev-parse HEAD 2>/dev/null || echo unknown)}
export SOURCE_DATE_EPOCH=$epoch
# The user both images run as; it owns /data in the hub's image, so that a
# fresh volume is the hub's.
uid=27312
hub_image=localhost/solvantrix-hub:$tag
exporter_image=localhost/solvantrix-hub-exporter:$tag

rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
# Neither the tree's nor the build directory's path ends up in a program.
flags="-ffile-prefix-map=$root=/usr/src/solvantrix-hub-$version -ffile-prefix-map=$work=/usr/src/build"

build() {  # DIR TARGET CMAKE-OPTION...
  local dir=$1 target=$2
  shift 2
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DSOLVANTRIX_TESTS=OFF -DSOLVANTRIX_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$flags" "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" --target "$target" >>"$dir.log" 2>&1 || {
    tail -n 40 "$dir.log" >&2
    echo "build-images: building $target failed; the whole log is $dir.log" >&2
    exit 1
  }
}
build "$work/static" solvantrix-hub-container-programs -DSOLVANTRIX_STATIC=ON
build "$work/shared" solvantrix-hub-exporter
strip --strip-all "$work/shared/solvantrix-hub-exporter"

# The names the programs show for the user, and the licence.
common_files() {  # ROOT
  mkdir -p "$1/etc" "$1/usr/share/doc/solvantrix-hub"
  printf 'solvantrix:x:%s:%s:Solvantrix hub:/data:/nonexistent\n' "$uid" "$uid" >"$1/etc/passwd"
  printf 'solvantrix:x:%s:\n' "$uid" >"$1/etc/group"
  cp "$root/LICENSE" "$1/usr/share/doc/solvantrix-hub/LICENSE"
}

# A root as a tar file: everything root's and world-readable, /data the
# user's, every time SOURCE_DATE_EPOCH, whatever the umask was.
pack_root() {  # ROOT TARFILE
  local tar_options=(--sort=name --format=gnu --mtime="@$epoch" --numeric-owner --mode=u=rwX,go=rX)
  tar -C "$1" "${tar_options[@]}" --owner=0 --group=0 --exclude=./data -cf "$2" .
  if [ -d "$1/data" ]; then
    tar -C "$1" "${tar_options[@]}" --owner=$uid --group=$uid --no-recursion -rf "$2" ./data
  fi
}

hub_root=$work/hub-root
mkdir -p "$hub_root/usr/bin" "$hub_root/usr/share/solvantrix-hub/www" "$hub_root/data"
cp "$work/static/solvantrix-hub" "$work/static/solvantrix-hub-prepare" "$work/static/solvantrix-hub-container" \
  "$hub_root/usr/bin/"
cp "$root/share/catalogue.sql" "$hub_root/usr/share/solvantrix-hub/"
cp "$root/share/www/index.html" "$root/share/www/status.xsl" "$hub_root/usr/share/solvantrix-hub/www/"
common_files "$hub_root"
pack_root "$hub_root" "$work/hub-root.tar"

# The exporter with the shared libraries it loads, at the paths its loader
# searches, and the loader at the path the program names: each taken from a
# root of this machine's Debian release that holds just the packages of
# those libraries (scripts/debian-root.sh: made once from Debian's packages,
# checked, and kept in BUILD_ROOTS), not from this machine, with those
# packages' dpkg records and copyright files. Only the packages' names come
# from here: the Debian packages that hold the libraries the program loads.
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
lib_packages() {
  local path
  { echo /lib64/ld-linux-x86-64.so.2
    ldd "$work/shared/solvantrix-hub-exporter" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'; } |
    while read -r path; do
      { dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "$(realpath "$path")"; } | head -n 1 | cut -d: -f1
    done | LC_ALL=C sort -u
}
mapfile -t packages < <(lib_packages)
libroot=$("$root/scripts/debian-root.sh" "$release" "${BUILD_ROOTS:-$root/build/roots}" exporter-libraries \
  "${packages[@]}")
echo "$libroot" >"$work/exporter-libroot"
exporter_root=$work/exporter-root
mkdir -p "$exporter_root/usr/bin" "$exporter_root/usr/lib/x86_64-linux-gnu" "$exporter_root/lib64" \
  "$exporter_root/var/lib/dpkg" "$exporter_root/data"
cp "$work/shared/solvantrix-hub-exporter" "$exporter_root/usr/bin/"
interpreter=$(readelf -l "$work/shared/solvantrix-hub-exporter" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
[ "$interpreter" = /lib64/ld-linux-x86-64.so.2 ] || { echo "build-images: unexpected loader $interpreter" >&2; exit 1; }
# PATH as the build root sees it (its links are the root's, not ours), and
# the Debian package that holds it there (dpkg may know it by its path
# before /usr was merged).
in_libroot() { chroot "$libroot" readlink -e "$1"; }
owner_in_libroot() {
  { chroot "$libroot" dpkg-query -S "$1" 2>/dev/null || chroot "$libroot" dpkg-query -S "${1#/usr}"; } |
    head -n 1 | cut -d: -f1
}
copy_from_libroot() {  # PATH-IN-ROOT DESTINATION
  local real
  real=$(in_libroot "$1") || { echo "build-images: the build root $libroot has no $1" >&2; exit 1; }
  cp "$libroot$real" "$2"
  owner_in_libroot "$real" >>"$work/exporter-packages"
}
: >"$work/exporter-packages"
copy_from_libroot "$interpreter" "$exporter_root/lib64/"
ldd "$work/shared/solvantrix-hub-exporter" | awk '$2 == "=>" && $3 ~ /^\// { print $1 }' | LC_ALL=C sort >"$work/exporter-sonames"
while read -r soname; do
  copy_from_libroot "/usr/lib/x86_64-linux-gnu/$soname" "$exporter_root/usr/lib/x86_64-linux-gnu/$soname"
done <"$work/exporter-sonames"
# Those packages' records as the root's dpkg has them, and their licences.
LC_ALL=C sort -u -o "$work/exporter-packages" "$work/exporter-packages"
: >"$exporter_root/var/lib/dpkg/status"
while read -r package; do
  chroot "$libroot" dpkg-query -s "$package" >>"$exporter_root/var/lib/dpkg/status"
  echo >>"$exporter_root/var/lib/dpkg/status"
  mkdir -p "$exporter_root/usr/share/doc/${package%:*}"
  cp "$libroot/usr/share/doc/${package%:*}/copyright" "$exporter_root/usr/share/doc/${package%:*}/"
done <"$work/exporter-packages"
common_files "$exporter_root"
pack_root "$exporter_root" "$work/exporter-root.tar"

# FROM scratch and one added root: nothing of any registry's.
labels() {  # TITLE DESCRIPTION
  printf 'LABEL org.opencontainers.image.title="%s"\n' "$1"
  printf 'LABEL org.opencontainers.image.description="%s"\n' "$2"
  printf 'LABEL org.opencontainers.image.version="%s"\n' "$version"
  printf 'LABEL org.opencontainers.image.licenses="MIT"\n'
  printf 'LABEL org.opencontainers.image.revision="%s"\n' "$revision"
}
{
  printf 'FROM scratch\nADD hub-root.tar /\n'
  labels solvantrix-hub "Matchmaking hub for networked multiplayer games; its catalogue and status page in the volume /data"
  printf 'USER %s:%s\nWORKDIR /data\nVOLUME /data\nEXPOSE 27312/tcp\nSTOPSIGNAL SIGTERM\n' "$uid" "$uid"
  printf 'ENTRYPOINT ["/usr/bin/solvantrix-hub-container"]\n'
} >"$work/Containerfile.hub"
{
  printf 'FROM scratch\nADD exporter-root.tar /\n'
  labels solvantrix-hub-exporter "Prometheus exporter of the hub's status page, read from the hub's volume mounted read-only at /data"
  printf 'USER %s:%s\nWORKDIR /data\nEXPOSE 27313/tcp\nSTOPSIGNAL SIGTERM\n' "$uid" "$uid"
  # The hub's socket is in its own container's network namespace, out of
  # the exporter's sight: no port lookup, rather than a port always seen shut.
  printf 'ENTRYPOINT ["/usr/bin/solvantrix-hub-exporter", "--listen", "0.0.0.0:27313", "--status", "/data/www/status.xml", "--hub-listen", "0.0.0.0:0"]\n'
} >"$work/Containerfile.exporter"

for image in hub exporter; do
  name=$hub_image
  [ "$image" = exporter ] && name=$exporter_image
  buildah build --quiet --timestamp "$epoch" --pull=never --layers=false --format oci \
    -f "$work/Containerfile.$image" -t "$name" "$work" >"$work/image-$image.log" 2>&1 || {
    cat "$work/image-$image.log" >&2
    echo "build-images: buildah could not build $name" >&2
    exit 1
  }
done

# An OCI archive is an OCI layout in a tar file; made here from the layout
# directory with fixed times and owners, the same bytes on every build.
if [ -n "$oci_out" ]; then
  mkdir -p "$oci_out"
  for name in solvantrix-hub solvantrix-hub-exporter; do
    layout=$work/oci-$name
    rm -rf "$layout"
    buildah push --quiet "localhost/$name:$tag" "oci:$layout:$name:$version" >/dev/null
    tar -C "$layout" --sort=name --format=gnu --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
      --mode=u=rwX,go=rX -cf "$oci_out/$name-$version.oci.tar" .
  done
fi
podman image inspect --format '{{.Size}}' "$hub_image" "$exporter_image" |
  paste -d' ' <(printf '%s\n' "$hub_image" "$exporter_image") - | awk '{ printf "%s: %.1f MB\n", $1, $2 / 1e6 }'
