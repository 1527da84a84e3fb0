#!/usr/bin/env bash
# Installs what the build needs when it is missing. Safe to run again.
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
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

if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi
