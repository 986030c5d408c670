# The Windows build links libraries that scripts/windows-deps built for
# mingw-w64 from Debian's source packages. Its cache names the complete builds
# in windows-deps.cmake; a build whose stamp is missing is never used.
set(VERARO_WINDOWS_DEPS "$ENV{VERARO_WINDOWS_DEPS}" CACHE PATH
    "Dependency cache of scripts/windows-deps (empty = /var/cache/veraro-windows-deps)")
if(VERARO_WINDOWS_DEPS STREQUAL "")
  set(_veraro_deps "/var/cache/veraro-windows-deps")
else()
  set(_veraro_deps "${VERARO_WINDOWS_DEPS}")
endif()

set(_veraro_deps_file "${_veraro_deps}/windows-deps.cmake")
if(NOT EXISTS "${_veraro_deps_file}")
  message(FATAL_ERROR "No Windows dependency cache at ${_veraro_deps}: run scripts/windows-deps first")
endif()
include("${_veraro_deps_file}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_veraro_deps_file}")
foreach(_stamp IN LISTS VERARO_WINDOWS_DEPS_STAMPS)
  if(NOT EXISTS "${_stamp}")
    message(FATAL_ERROR "The Windows dependency cache is incomplete (${_stamp} is missing): "
                        "run scripts/windows-deps again")
  endif()
endforeach()

if(NOT VERARO_WINDOWS_ZLIB_ROOT)
  message(FATAL_ERROR "The Windows dependency cache has no zlib and minizip: run scripts/windows-deps again")
endif()

list(APPEND CMAKE_FIND_ROOT_PATH "${VERARO_WINDOWS_OPENSSL_ROOT}" "${VERARO_WINDOWS_GTEST_ROOT}")
set(OPENSSL_ROOT_DIR "${VERARO_WINDOWS_OPENSSL_ROOT}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(GTest_DIR "${VERARO_WINDOWS_GTEST_ROOT}/lib/cmake/GTest")
# Debian's package file is only read for the version; the include directory
# is replaced below by one that holds nothing but the header-only libraries.
set(nlohmann_json_DIR "/usr/share/cmake/nlohmann_json")

# gumbo (the identity issuer's pages): a static library and its headers. A
# windows-deps.cmake written before gumbo was built names none; a complete
# build in the cache is then taken.
if(NOT VERARO_WINDOWS_GUMBO_ROOT)
  file(GLOB _gumbo_stamps "${_veraro_deps}/gumbo-*/.complete")
  if(_gumbo_stamps)
    list(GET _gumbo_stamps -1 _gumbo_stamp)
    get_filename_component(VERARO_WINDOWS_GUMBO_ROOT "${_gumbo_stamp}" DIRECTORY)
  endif()
endif()
if(NOT VERARO_WINDOWS_GUMBO_ROOT OR NOT EXISTS "${VERARO_WINDOWS_GUMBO_ROOT}/.complete")
  message(FATAL_ERROR "The Windows dependency cache has no gumbo: run scripts/windows-deps again")
endif()
add_library(veraro::gumbo STATIC IMPORTED GLOBAL)
set_target_properties(veraro::gumbo PROPERTIES
  IMPORTED_LOCATION "${VERARO_WINDOWS_GUMBO_ROOT}/lib/libgumbo.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VERARO_WINDOWS_GUMBO_ROOT}/include")

# Called after the find_package() calls: what the imported targets lack for
# a static Windows link, and the header-only include directory.
function(veraro_adjust_windows_dependencies)
  # Static OpenSSL needs the Windows libraries its objects import from.
  foreach(_target IN ITEMS OpenSSL::Crypto OpenSSL::SSL)
    if(TARGET ${_target})
      set_property(TARGET ${_target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES
        ws2_32 crypt32 bcrypt user32 advapi32)
    endif()
  endforeach()
  foreach(_target IN ITEMS nlohmann_json::nlohmann_json Boost::headers)
    if(TARGET ${_target})
      set_target_properties(${_target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${VERARO_WINDOWS_HEADERS}")
    endif()
  endforeach()
endfunction()

# Build for Windows 10 and later with the wide-character Win32 API, and keep
# <windows.h> from defining min and max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX)
