# Fails when a folder includes a header of a folder above it. Each entry: a folder, then the
# folders it must not include.
set(rules
  "link:protocol,flashops,engine,cli"
  "image:link,protocol,flashops,engine,cli"
  "chiplist:link,protocol,flashops,engine,cli"
  "protocol:flashops,engine,cli"
  "flashops:engine,cli"
  "engine:cli")
set(found "")
foreach(rule ${rules})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 above)
  string(REPLACE "," "|" above "${above}")
  file(GLOB files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.c)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^#include \"(${above})/")
    foreach(line ${lines})
      string(APPEND found "${f}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Includes that reach up a layer:\n${found}")
endif()
