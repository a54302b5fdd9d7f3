# Turns a binary file into a C++ source defining a byte array:
# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -DNAMESPACE=ns -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Line breaks every 32 bytes keep the generated file readable to compilers and editors.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n#include <span>\n\n"
  "namespace ${NAMESPACE} {\n"
  "namespace {\nconst unsigned char bytes[${size}] = {\n${bytes}\n};\n}  // namespace\n"
  "std::span<const unsigned char> ${SYMBOL}() { return {bytes, sizeof bytes}; }\n"
  "}  // namespace ${NAMESPACE}\n")
