# Writes a C++ source that defines a file's bytes as an array, so that data files (the stored
# pictures) stay binary in the repository and become part of a library at build time.
#   cmake -DINPUT=<file> -DOUTPUT=<.cpp> -DNAMESPACE=<a::b> -DNAME=<name> -P embed_file.cmake
# The source defines `const uint8_t NAME[]` and `const size_t NAME_size` in NAMESPACE, with external
# linkage; users declare both themselves. Runs on the build host, so it serves cross builds too.
# An empty input is refused (an array cannot be empty).
foreach(var INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file: -D${var}= is missing")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "embed_file: ${INPUT} is empty")
endif()
# 32 bytes a line, each as "0xab,".
string(REPEAT "[0-9a-f]" 64 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

file(WRITE "${OUTPUT}.tmp"
  "// Made at build time from ${INPUT} by cmake/embed_file.cmake.\n"
  "#include <cstddef>\n#include <cstdint>\n\nnamespace ${NAMESPACE} {\n\n"
  "extern const uint8_t ${NAME}[];\nextern const size_t ${NAME}_size;\n\n"
  "const uint8_t ${NAME}[] = {\n${bytes}\n};\nconst size_t ${NAME}_size = ${size};\n\n}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
