# Cross build for the target, aarch64 Linux, from an x86-64 Debian machine.
#
#   cmake -S . -B build/aarch64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
#
# The compilers come from g++-aarch64-linux-gnu; the arm64 libraries are the
# Multi-Arch builds of the Debian -dev packages under /usr/lib/aarch64-linux-gnu.
# Two arm64 -dev packages cannot be installed beside their amd64 builds
# (llvm-14-dev and directx-headers-dev own the same paths): scripts/lib.sh
# unpacks them into ORQ_AARCH64_DEPS, which is searched ahead of the machine's
# root. ctest runs every test program under qemu-aarch64; the programs a test
# starts itself reach qemu through the binfmt entry that scripts/lib.sh
# registers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(ORQ_AARCH64_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/aarch64-deps
    CACHE PATH "Where the arm64 packages that cannot be co-installed are unpacked")
get_filename_component(ORQ_AARCH64_DEPS ${ORQ_AARCH64_DEPS} ABSOLUTE)
if(NOT EXISTS ${ORQ_AARCH64_DEPS}/usr/lib/llvm-14/lib/cmake/llvm/LLVMConfig.cmake)
  message(FATAL_ERROR "the arm64 LLVM 14 is not unpacked in ${ORQ_AARCH64_DEPS}: run scripts/test aarch64")
endif()

# The unpacked packages first, then the machine's own root, whose arm64
# libraries sit in their own multiarch directories. LLVM's package looks for
# zlib, libxml2, libffi and terminfo, which only its static libraries need:
# the "Could NOT find" lines for them are expected.
set(CMAKE_FIND_ROOT_PATH ${ORQ_AARCH64_DEPS} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the arm64 descriptions only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# qemu-aarch64 runs the test programs on the machine's own root, where the
# arm64 C library and the packages' libraries sit in their multiarch
# directories (the cross toolchain's copy under /usr/aarch64-linux-gnu is
# only linked against).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)
