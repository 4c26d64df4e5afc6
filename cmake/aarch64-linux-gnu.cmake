# Cross build for 64-bit ARM with Debian's cross compiler (g++-aarch64-linux-gnu) against the
# arm64 libraries that scripts/cross-sysroot unpacks:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DBENCH_ARM64_SYSROOT=$(scripts/cross-sysroot)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(BENCH_DEB_HOST_ARCH arm64)

set(BENCH_ARM64_SYSROOT /var/cache/bench-client-arm64/sysroot CACHE PATH
    "arm64 libraries unpacked by scripts/cross-sysroot")
if(NOT EXISTS ${BENCH_ARM64_SYSROOT}/usr/include/yaml-cpp)
  message(FATAL_ERROR "no arm64 sysroot in ${BENCH_ARM64_SYSROOT}: run scripts/cross-sysroot")
endif()

# The compiler keeps its own C and C++ runtime; libraries and headers come from the sysroot only,
# tools from the host.
set(CMAKE_FIND_ROOT_PATH ${BENCH_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${BENCH_ARM64_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    ${BENCH_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${BENCH_ARM64_SYSROOT}/usr/share/pkgconfig)
# The libraries' own dependencies (libcurl's TLS and Kerberos libraries...) are found there too.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${BENCH_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:${BENCH_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
