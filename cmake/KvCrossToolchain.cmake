# Toolchain file of make test-cross: Debian's cross compiler for KV_CROSS_ARCH (a Debian
# architecture name) against that architecture's Debian Qt packages unpacked in
# KV_CROSS_SYSROOT (tools/cross-sysroot.sh), the tests run under qemu-user-static.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_CROSS_ARCH KV_CROSS_SYSROOT)
# Per architecture: the compiler's prefix, the multiarch folder, qemu and the processor.
set(kv_cross_i386 i686-linux-gnu i386-linux-gnu qemu-i386-static i686)
set(kv_cross_arm64 aarch64-linux-gnu aarch64-linux-gnu qemu-aarch64-static aarch64)
set(kv_cross_ppc64el powerpc64le-linux-gnu powerpc64le-linux-gnu qemu-ppc64le-static ppc64le)
set(kv_cross_s390x s390x-linux-gnu s390x-linux-gnu qemu-s390x-static s390x)
if(NOT DEFINED kv_cross_${KV_CROSS_ARCH})
    message(FATAL_ERROR "KV_CROSS_ARCH: i386, arm64, ppc64el or s390x, not '${KV_CROSS_ARCH}'")
endif()
list(GET kv_cross_${KV_CROSS_ARCH} 0 kv_gnu)
list(GET kv_cross_${KV_CROSS_ARCH} 1 kv_triplet)
list(GET kv_cross_${KV_CROSS_ARCH} 2 kv_qemu)
list(GET kv_cross_${KV_CROSS_ARCH} 3 CMAKE_SYSTEM_PROCESSOR)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${kv_gnu}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${kv_triplet})
set(CMAKE_FIND_ROOT_PATH ${KV_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The linker follows Qt's own dependencies (ICU, GLib) in the unpacked tree.
set(kv_rpath_link "-Wl,-rpath-link,${KV_CROSS_SYSROOT}/usr/lib/${kv_triplet}:${KV_CROSS_SYSROOT}/lib/${kv_triplet}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${kv_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${kv_rpath_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${kv_rpath_link}")
# The target's loader and libraries come from the unpacked tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${kv_qemu} -L ${KV_CROSS_SYSROOT})
