# Cross-compiles for 64-bit Windows with Debian's mingw-w64 GCC.
#
# The posix-thread variant of the compiler is the one whose libstdc++ has
# std::thread, std::jthread and std::mutex. Every executable is linked with
# -static, so libgcc, libstdc++ and winpthread are inside the .exe and it runs
# on a bare Windows without any MinGW DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VERARO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VERARO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VERARO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VERARO_MINGW_TRIPLE}-windres)

# --allow-multiple-definition: in C++23 mode GCC 12's <typeinfo> defines
# type_info::operator== inline while the static libstdc++ also has it out of
# line, so every link with RTTI would fail (GCC bug 110572, fixed in GCC 13.3).
# The Linux build of the same sources still catches our own duplicates.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# Libraries and headers come only from the mingw-w64 sysroot and from the
# dependency cache (added to CMAKE_FIND_ROOT_PATH by the build); programs are
# the host's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VERARO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run under Wine (headless, in a throw-away prefix).
get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run" ABSOLUTE)
