# Turns a PEM bundle into a C++ source with the bytes as an array (no network involved).
#   cmake -DINPUT=<pem> -DOUTPUT=<cpp> -P embed_roots.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n"
  "extern \"C\" {\n"
  "extern const unsigned char kivo_netutil_root_bundle[];\n"
  "extern const unsigned long kivo_netutil_root_bundle_size;\n"
  "const unsigned char kivo_netutil_root_bundle[] = {\n${bytes}0x00};\n"
  "const unsigned long kivo_netutil_root_bundle_size = ${size};\n"
  "}\n")
