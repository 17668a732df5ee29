# Writes the phone page's files into a C++ source as byte arrays (cmake -DOUT=<file.cpp> -DDIR=<ui/remote> -P ...).
# path|file|content type; "%" stands for ";" (a CMake list separator).
set(entries
  "/|index.html|text/html% charset=utf-8"
  "/app.js|app.js|application/javascript% charset=utf-8"
  "/style.css|style.css|text/css% charset=utf-8"
  "/icon.png|icon.png|image/png"
  "/mic.png|mic.png|image/png"
  "/done.png|done.png|image/png")
set(body "// Generated from ui/remote; do not edit.\n#include \"remote_server/routes.hpp\"\n\nnamespace qm::remote {\nnamespace {\n")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 file)
  list(GET parts 2 type)
  string(REPLACE "%" ";" type "${type}")
  file(READ "${DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char kAsset${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${path}\", \"${type}\", std::string_view(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "constexpr PageAsset kAssets[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND body "std::span<const PageAsset> phone_page_assets() { return kAssets; }\n\n}  // namespace qm::remote\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
