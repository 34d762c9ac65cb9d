# Turns the built-in TrueType font into a C++ source holding its bytes (no network involved).
#   cmake -DINPUT=<ttf> -DOUTPUT=<cpp> -P embed_font.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace kivo::termrender::detail {\n"
  "extern const unsigned char kFontData[];\n"
  "extern const std::size_t kFontSize;\n"
  "const unsigned char kFontData[] = {\n${bytes}0x00};\n"
  "const std::size_t kFontSize = ${size};\n"
  "}  // namespace kivo::termrender::detail\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
