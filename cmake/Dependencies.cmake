if(WIN32)
  # Points the searches below at the mingw-w64 builds of scripts/windows-deps.
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
endif()

if(NOT WIN32)
  # OpenSSL's targets are ours on Linux, so that a program can choose its
  # archives (target property VERARO_STATIC_OPENSSL) where every other one
  # links the shared libraries; FindOpenSSL leaves targets that exist alone.
  add_library(OpenSSL::Crypto INTERFACE IMPORTED)
  add_library(OpenSSL::SSL INTERFACE IMPORTED)
endif()
find_package(OpenSSL 3.0 REQUIRED)
if(NOT WIN32)
  get_filename_component(_openssl_dir "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
  find_library(VERARO_OPENSSL_CRYPTO_ARCHIVE libcrypto.a HINTS "${_openssl_dir}" REQUIRED)
  find_library(VERARO_OPENSSL_SSL_ARCHIVE libssl.a HINTS "${_openssl_dir}" REQUIRED)
  set(_static "$<BOOL:$<TARGET_PROPERTY:VERARO_STATIC_OPENSSL>>")
  set_target_properties(OpenSSL::Crypto PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES
      "$<IF:${_static},${VERARO_OPENSSL_CRYPTO_ARCHIVE},${OPENSSL_CRYPTO_LIBRARY}>;$<${_static}:${CMAKE_DL_LIBS}>")
  set_target_properties(OpenSSL::SSL PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES
      "$<IF:${_static},${VERARO_OPENSSL_SSL_ARCHIVE},${OPENSSL_SSL_LIBRARY}>;OpenSSL::Crypto")
endif()
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
if(WIN32)
  # Boost is used for its headers only; veraro_adjust_windows_dependencies()
  # gives this target its include directory.
  add_library(Boost::headers INTERFACE IMPORTED)
else()
  find_package(Boost 1.74 REQUIRED CONFIG)
endif()
# zlib and minizip: the setup payload archive (reading in vpn-setup, writing
# in the package builder)
if(WIN32)
  add_library(Minizip::minizip STATIC IMPORTED)
  set_target_properties(Minizip::minizip PROPERTIES
    IMPORTED_LOCATION "${VERARO_WINDOWS_ZLIB_ROOT}/lib/libminizip.a"
    INTERFACE_INCLUDE_DIRECTORIES "${VERARO_WINDOWS_ZLIB_ROOT}/include"
    INTERFACE_LINK_LIBRARIES "${VERARO_WINDOWS_ZLIB_ROOT}/lib/libz.a")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
  add_library(Minizip::minizip ALIAS PkgConfig::MINIZIP)
endif()
if(NOT WIN32)
  # libmnl: rtnetlink messages for the network platform
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBMNL REQUIRED IMPORTED_TARGET libmnl)
  # gumbo: the HTML of the identity issuer's pages
  pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET GLOBAL gumbo)
  add_library(veraro::gumbo ALIAS PkgConfig::GUMBO)
endif()
if(VERARO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()

if(WIN32)
  veraro_adjust_windows_dependencies()
endif()

# The desktop client's window: Dear ImGui (Debian's static library carries
# the GLFW and OpenGL 3 backends) on GLFW and OpenGL.
if(WIN32)
  # Built by scripts/windows-deps from Debian's source package with the Win32
  # and Direct3D 11 backends; a cache from before it leaves the desktop out.
  if(NOT VERARO_WINDOWS_IMGUI_ROOT)
    file(GLOB _imgui_stamps "${_veraro_deps}/imgui-*/.complete")
    if(_imgui_stamps)
      list(GET _imgui_stamps -1 _imgui_stamp)
      get_filename_component(VERARO_WINDOWS_IMGUI_ROOT "${_imgui_stamp}" DIRECTORY)
    endif()
  endif()
  if(VERARO_WINDOWS_IMGUI_ROOT AND EXISTS "${VERARO_WINDOWS_IMGUI_ROOT}/.complete")
    add_library(veraro_imgui INTERFACE)
    target_include_directories(veraro_imgui SYSTEM INTERFACE "${VERARO_WINDOWS_IMGUI_ROOT}/include")
    target_link_libraries(veraro_imgui INTERFACE "${VERARO_WINDOWS_IMGUI_ROOT}/lib/libimgui.a"
      d3d11 d3dcompiler dxgi dwmapi imm32 shell32 comctl32 gdi32 user32)
  endif()
else()
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
  pkg_check_modules(GLFW3 REQUIRED IMPORTED_TARGET glfw3)
  find_package(OpenGL REQUIRED)
  add_library(veraro_imgui INTERFACE)
  target_link_libraries(veraro_imgui INTERFACE PkgConfig::IMGUI PkgConfig::GLFW3 OpenGL::GL)
endif()
