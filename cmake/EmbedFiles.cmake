# cmake -DOUTPUT=file.cpp -DNAMESPACE=ns -DFILES="name=path;..." -P EmbedFiles.cmake
# Writes each file as a std::string_view constant `name` over a byte array,
# so that a program serves them without reading anything at run time.
set(text "// Generated from the files named below: do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
foreach(entry IN LISTS FILES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND text "\n// ${path}\nstatic const char ${name}Bytes[] = {${bytes}};\n"
                     "extern const std::string_view ${name}(${name}Bytes, ${size});\n")
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
