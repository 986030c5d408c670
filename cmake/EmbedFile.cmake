# Turns a file into a C++ source that returns its bytes, so that a program
# carries the file without a copy of it in the sources. Run at build time:
#
#   cmake -DINPUT=<file> -DOUTPUT=<source.cpp> -DHEADER=<include>
#         -DNAMESPACE=<ns> -DFUNCTION=<name> -P EmbedFile.cmake
#
# The source defines `std::string_view <ns>::<name>()` (declared in HEADER).
foreach(var INPUT OUTPUT HEADER NAMESPACE FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedFile.cmake: -D${var}=... missing")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen bytes per line, each written as a character escape.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")

get_filename_component(name "${INPUT}" NAME)
set(text "// Generated from ${name} by cmake/EmbedFile.cmake; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {

// ${size} bytes.
constexpr char kBytes[] = {
    ${bytes}
};

}  // namespace

std::string_view ${FUNCTION}() { return {kBytes, sizeof kBytes}; }

}  // namespace ${NAMESPACE}
")

file(WRITE "${OUTPUT}" "${text}")
