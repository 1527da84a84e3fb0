#!/usr/bin/env bash
# Installs what the build needs when it is missing. Safe to run again.
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
command -v ninja >/dev/null || need+=(ninja-build)
command -v nm >/dev/null || need+=(binutils)
# Real filesystem images in tests and vztsim: mke2fs (with -d), dumpe2fs, e2fsck and debugfs.
for tool in mke2fs dumpe2fs e2fsck debugfs; do
  command -v $tool >/dev/null || [ -x /usr/sbin/$tool ] || [ -x /sbin/$tool ] || { need+=(e2fsprogs); break; }
done
command -v mkreiserfs >/dev/null || [ -x /usr/sbin/mkreiserfs ] || need+=(reiserfsprogs)
command -v fio >/dev/null || need+=(fio)
command -v pkg-config >/dev/null || need+=(pkg-config)
# The bridge that serves simulated devices to the host's filesystem drivers (FUSE, loop devices).
[ -f /usr/include/fuse3/fuse.h ] || need+=(libfuse3-dev)
command -v fusermount3 >/dev/null || need+=(fuse3)
{ [ -x /usr/sbin/losetup ] || [ -x /sbin/losetup ]; } || need+=(mount)
{ [ -x /usr/sbin/fsfreeze ] || [ -x /sbin/fsfreeze ]; } || need+=(util-linux)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The sanitizer run-times come with g++; make sure they are there for the sanitizer builds.
ls /usr/lib/x86_64-linux-gnu/libtsan.so* >/dev/null 2>&1 || need+=(libtsan2)
ls /usr/lib/x86_64-linux-gnu/libasan.so* >/dev/null 2>&1 || need+=(libasan8)
ls /usr/lib/x86_64-linux-gnu/libubsan.so* >/dev/null 2>&1 || need+=(libubsan1)

# The i386 build: the multilib compiler, GoogleTest's sources, and qemu-i386 to run its programs
# on this host, without its recommended binfmt registration (the tests start them through qemu).
echo 'int main() {}' | g++ -m32 -x c++ - -o /dev/null 2>/dev/null || need+=(g++-multilib)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
need_plain=()
command -v qemu-i386 >/dev/null || need_plain+=(qemu-user)

if [ ${#need[@]} -gt 0 ] || [ ${#need_plain[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]} ${need_plain[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  [ ${#need[@]} -eq 0 ] || apt-get install -y -qq "${need[@]}" >/dev/null
  [ ${#need_plain[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${need_plain[@]}" >/dev/null
fi

# GoogleTest for 32 bits, built once from Debian's sources (the i386 build's toolchain file
# looks for it here).
gtest_i386=/opt/googletest-i386
if [ ! -f $gtest_i386/lib/libgtest.a ]; then
  echo "setup: building GoogleTest for i386 in $gtest_i386"
  work=$(mktemp -d)
  cmake -S /usr/src/googletest -B "$work" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_INSTALL_PREFIX=$gtest_i386 >/dev/null
  cmake --build "$work" -j "$(nproc)" >/dev/null
  cmake --install "$work" >/dev/null
  rm -rf "$work"
fi
