#!/usr/bin/env bash
# Makes the 32-bit ARM hard-float target folder: Debian's armhf interpreter,
# its headers, NumPy, pandas (with the time zone database), pip, pytest (with
# xdist and timeout) and hypothesis, unpacked from their packages. apt runs on
# a private configuration (own sources list, state, cache and lists folders,
# empty dpkg status), so the machine's own apt setup is neither read nor
# changed, and nothing is installed: packages are only downloaded and unpacked
# with `dpkg -x`.
usage() {
  cat <<'USAGE'
Usage: scripts/armhf-sysroot.sh [--help] [FOLDER]

Makes FOLDER (default: build/armhf/sysroot of this checkout) the 32-bit ARM
hard-float (armhf) target folder that the cross build and the emulated suite
use: Debian's python3.13, libpython3.13-dev, python3-numpy, python3-pandas,
tzdata, python3-pip, python3-pytest, python3-pytest-xdist,
python3-pytest-timeout and python3-hypothesis with the packages they depend
on, downloaded for armhf and unpacked with dpkg -x. Nothing is installed on
this machine and its apt setup is neither read nor changed. Needs apt-get,
dpkg, qemu-arm (package qemu-user) and debian-archive-keyring.

Settings (environment):
  BARCORE_DEBIAN_RELEASE  Debian release to take the packages from
                          (default: trixie); it must carry python3.13
  BARCORE_DEBIAN_MIRROR   Debian archive to download from
                          (default: http://deb.debian.org/debian)

A complete folder is kept and reused by later runs; it is made afresh when
it is deleted, when this script changes or when a setting changes. A FOLDER
that is not empty and was not made by this script is refused.
USAGE
}
set -euo pipefail

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  -*) echo "armhf sysroot: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
if (( $# > 1 )); then
  usage >&2
  exit 2
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
sysroot="${1:-$root/build/armhf/sysroot}"
mkdir -p "$sysroot"
sysroot="$(cd "$sysroot" && pwd)"
work="$sysroot.apt"       # private apt configuration, state and download cache
stamp="$sysroot/.barcore-sysroot"
suite="${BARCORE_DEBIAN_RELEASE:-trixie}"
mirror="${BARCORE_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
packages=(python3.13 libpython3.13-dev python3-numpy python3-pandas tzdata python3-pytest python3-hypothesis
  python3-pytest-xdist python3-pytest-timeout python3-pip)

# The stamp holds the digest of this script and its settings: a change to
# either makes the folder anew.
digest="$( { cat "$0"; echo "$suite $mirror"; } | sha256sum | cut -d' ' -f1)"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$digest" ]]; then
  echo "armhf sysroot: $sysroot (cached)"
  exit 0
fi

for tool in apt-get dpkg qemu-arm; do
  if ! command -v "$tool" >/dev/null; then
    echo "armhf sysroot: $tool is needed (qemu-arm: package qemu-user)" >&2
    exit 1
  fi
done
if [[ ! -f "$keyring" ]]; then
  echo "armhf sysroot: $keyring is missing (package debian-archive-keyring)" >&2
  exit 1
fi

# Only a folder this script made (or began to make) is ever replaced.
if [[ -n "$(ls -A "$sysroot")" && ! -d "$work" ]]; then
  echo "armhf sysroot: $sysroot is not empty and was not made here; give an empty or new folder" >&2
  exit 1
fi
rm -rf "$work" "$sysroot"
mkdir -p "$work"/etc/apt.conf.d "$work"/etc/preferences.d "$work"/etc/sources.list.d \
  "$work"/etc/trusted.gpg.d "$work"/state/lists/partial "$work"/cache/archives/partial "$work"/log \
  "$sysroot"
: > "$work/state/status"
echo "deb [arch=armhf signed-by=$keyring] $mirror $suite main" > "$work/etc/sources.list"
# APT_CONFIG is read first; pointing Dir::Etc at the private folder keeps
# /etc/apt (its apt.conf.d, sources and preferences) out of the picture.
cat > "$work/apt.conf" <<CONF
Dir::Etc "$work/etc";
Dir::Etc::SourceList "$work/etc/sources.list";
Dir::Etc::SourceParts "$work/etc/sources.list.d";
Dir::Etc::Parts "$work/etc/apt.conf.d";
Dir::Etc::Preferences "$work/etc/preferences";
Dir::Etc::PreferencesParts "$work/etc/preferences.d";
Dir::Etc::TrustedParts "$work/etc/trusted.gpg.d";
Dir::State "$work/state";
Dir::State::Lists "$work/state/lists";
Dir::State::status "$work/state/status";
Dir::Cache "$work/cache";
Dir::Cache::Archives "$work/cache/archives";
Dir::Log "$work/log";
APT::Architecture "armhf";
APT::Architectures { "armhf"; };
APT::Install-Recommends "false";
APT::Install-Suggests "false";
APT::Sandbox::User "root";
Acquire::Languages "none";
CONF
export APT_CONFIG="$work/apt.conf"

echo "armhf sysroot: downloading ${packages[*]} ($suite, armhf)"
apt-get -q update
apt-get -q -y install --download-only "${packages[@]}"

shopt -s nullglob
debs=("$work"/cache/archives/*.deb)
if (( ${#debs[@]} == 0 )); then
  echo "armhf sysroot: no packages were downloaded" >&2
  exit 1
fi
echo "armhf sysroot: unpacking ${#debs[@]} packages into $sysroot"
for deb in "${debs[@]}"; do
  dpkg -x "$deb" "$sysroot"
done

# Absolute links (sitecustomize.py -> /etc/python3.13/...) would lead out of
# the folder into the build machine's own files; point them inside instead.
while IFS= read -r -d '' link; do
  target="$(readlink "$link")"
  ln -sfn "$(realpath -s -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link"
done < <(find "$sysroot" -type l -lname '/*' -print0)

# Merged /usr: the loader (/lib/ld-linux-armhf.so.3) and /bin are reached
# through the root links that the base system would have made.
for d in lib bin sbin; do
  [[ -e "$sysroot/$d" || ! -d "$sysroot/usr/$d" ]] || ln -s "usr/$d" "$sysroot/$d"
done
# The BLAS and LAPACK libraries sit in folders chosen by update-alternatives,
# which only a real installation runs; link them where the loader looks.
multiarch="$sysroot/usr/lib/arm-linux-gnueabihf"
for lib in blas/libblas.so.3 lapack/liblapack.so.3; do
  if [[ -e "$multiarch/$lib" && ! -e "$multiarch/${lib#*/}" ]]; then
    ln -s "$lib" "$multiarch/${lib#*/}"
  fi
done

for f in usr/bin/python3.13 usr/include/python3.13/Python.h usr/share/zoneinfo/America/New_York \
  usr/include/arm-linux-gnueabihf/python3.13/pyconfig.h \
  usr/lib/python3/dist-packages/numpy/_core/include/numpy/arrayobject.h; do
  if [[ ! -e "$sysroot/$f" ]]; then
    echo "armhf sysroot: $f is missing after unpacking" >&2
    exit 1
  fi
done

# Check the interpreter on the target: 32-bit pointers and C long, 8-byte
# double alignment (the ARM EABI), NumPy, pandas and pip importable.
emulate=(qemu-arm -L "$sysroot" "$sysroot/usr/bin/python3.13")
abi="$("${emulate[@]}" -c "import numpy, pandas, pip, struct, ctypes; print(struct.calcsize('P'), ctypes.sizeof(ctypes.c_long), ctypes.alignment(ctypes.c_double))")"
if [[ "$abi" != "4 4 8" ]]; then
  echo "armhf sysroot: pointer size, C long and double alignment are '$abi', expected '4 4 8'" >&2
  exit 1
fi
# What a real installation's byte-compilation step would do: without it every
# emulated interpreter start compiles NumPy and pytest from source again.
echo "armhf sysroot: byte-compiling the target's Python files (once)"
"${emulate[@]}" -m compileall -q "$sysroot/usr/lib/python3.13" "$sysroot/usr/lib/python3/dist-packages" >/dev/null ||
  echo "armhf sysroot: some files did not byte-compile; they are compiled on import" >&2

# The package lists and downloads are not needed once unpacked.
rm -rf "$work/cache" "$work/state/lists"
echo "$digest" > "$stamp"
echo "armhf sysroot: $sysroot ready"
