# Cross build for 32-bit ARM, hard-float (Debian's armhf: ARMv7-A with VFPv3-D16
# and Thumb-2), with Debian's crossbuild-essential-armhf and the :armhf
# development packages that scripts/install-deps --armhf installs. Tests and
# other programs the build runs go through qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Debian's armhf baseline, spelled out so that the binaries do not depend on
# the cross compiler's defaults. -Wno-psabi: g++ notes every std::vector
# instantiation whose argument passing changed in GCC 7.1 on ARM, which only
# matters when linking with code built by an older compiler.
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb -Wno-psabi")

# No -L: the emulator then loads the armhf loader and C library installed in
# /lib and /usr/lib/arm-linux-gnueabihf, which are of one version. (The cross
# toolchain's copies under /usr/arm-linux-gnueabihf can be older than the C
# library the :armhf packages brought.)
find_program(TRUNDLED_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TRUNDLED_QEMU_ARM})

# Libraries and headers come from the multiarch directories of the :armhf
# packages, plus the yaml-cpp that install-deps unpacked into .deps/armhf
# (libyaml-cpp-dev cannot be installed beside the amd64 one). Programs the build
# runs on the build machine are the host's.
get_filename_component(TRUNDLED_ARMHF_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../.deps/armhf ABSOLUTE)
list(APPEND CMAKE_PREFIX_PATH ${TRUNDLED_ARMHF_SYSROOT}/usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
