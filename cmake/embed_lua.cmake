# Writes OUTPUT, a header that holds each of the Lua files LUA_FILES (a list
# separated by "|") as a string_view in gocl::server::cluster::sharded::lua,
# named after the file in camel case (register_room.lua: registerRoom),
# without its comment lines: Redis is sent a script's text with every call.
#   cmake -DLUA_FILES=a.lua|b.lua -DOUTPUT=lua_scripts.hpp -P embed_lua.cmake
string(REPLACE "|" ";" files "${LUA_FILES}")
set(text "// Made by cmake/embed_lua.cmake from server/cluster/lua; do not edit.\n#pragma once\n\n")
string(APPEND text "#include <string_view>\n\nnamespace gocl::server::cluster::sharded::lua {\n\n")
foreach(file IN LISTS files)
  get_filename_component(stem "${file}" NAME_WE)
  string(REPLACE "_" ";" words "${stem}")
  set(name "")
  foreach(word IN LISTS words)
    if(name STREQUAL "")
      set(name "${word}")
    else()
      string(SUBSTRING "${word}" 0 1 first)
      string(SUBSTRING "${word}" 1 -1 rest)
      string(TOUPPER "${first}" first)
      string(APPEND name "${first}${rest}")
    endif()
  endforeach()
  file(READ "${file}" script)
  # Only whole-line comments are known to go: a block comment or a long
  # string would be cut.
  if(script MATCHES "\\[\\[")
    message(FATAL_ERROR "${file} holds a block comment or a long string")
  endif()
  # Lines that hold only a comment go; the line feeds that end code stay.
  string(REGEX REPLACE "\n[ \t]*--[^\n]*" "" script "\n${script}")
  if(script MATCHES "\\)lua\"")
    message(FATAL_ERROR "${file} holds the end of a raw string")
  endif()
  string(APPEND text "inline constexpr std::string_view ${name} = R\"lua(${script})lua\";\n")
endforeach()
string(APPEND text "\n}  // namespace gocl::server::cluster::sharded::lua\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
