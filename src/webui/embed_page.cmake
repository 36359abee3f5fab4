# Writes OUTPUT, a C++ source holding INPUT's bytes, for IndexPage().
# Run at build time so the page in the source tree stays the one to edit.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from index.html at build time; edit that file instead.\n"
"#include \"webui/page.h\"\n\n"
"namespace kiv::webui {\n\n"
"namespace {\n"
"const unsigned char kIndexPage[${size} + 1] = {\n${bytes}\n0};\n"
"}  // namespace\n\n"
"std::string_view IndexPage() {\n"
"  return std::string_view(reinterpret_cast<const char*>(kIndexPage), ${size});\n"
"}\n\n"
"}  // namespace kiv::webui\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
