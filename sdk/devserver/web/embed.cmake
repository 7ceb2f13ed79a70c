# Writes OUTPUT, a C++ source that holds the dashboard's files as byte arrays and FindWebAsset.
# Run by the build: cmake -DOUTPUT=... -DWEB_DIR=... -P embed.cmake
# path|file|content type, with "+utf8" for "; charset=utf-8" (a ";" would split the list).
set(assets
  "/|index.html|text/html+utf8"
  "/dashboard.js|dashboard.js|text/javascript+utf8"
  "/dashboard.css|dashboard.css|text/css+utf8"
  "/favicon.svg|favicon.svg|image/svg+xml")
set(code "// Generated from web/ by web/embed.cmake at build time.\n#include \"web.hpp\"\n\n#include <iterator>\n\nnamespace norve::devserver {\nnamespace {\n\n")
set(table "")
set(n 0)
foreach(asset IN LISTS assets)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 path)
  list(GET parts 1 file)
  list(GET parts 2 type)
  string(REPLACE "+utf8" "@ charset=utf-8" type "${type}")
  string(REPLACE "@" ";" type "${type}")
  file(READ "${WEB_DIR}/${file}" hex HEX)
  file(SIZE "${WEB_DIR}/${file}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND code "const unsigned char kAsset${n}[] = {\n${bytes}0};\n\n")
  string(APPEND table "    {\"${path}\", \"${type}\", {reinterpret_cast<const char*>(kAsset${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND code "const WebAsset kAssets[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND code "const WebAsset* FindWebAsset(std::string_view path) {\n  for (const WebAsset& a : kAssets) {\n    if (a.path == path) return &a;\n  }\n  return nullptr;\n}\n\n}  // namespace norve::devserver\n")
file(WRITE "${OUTPUT}.tmp" "${code}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
