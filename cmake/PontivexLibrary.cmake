# How a library shows its headers to the rest of the build.
#
# Every header is included by its path from the repository root ("support/error.h"), but the
# root itself is on no library's include path. Instead each library gets a folder of its own
# under the build tree holding links to exactly its headers, at the same relative paths, and
# exports only that folder. A library can therefore include its own headers and those of the
# libraries it links, and nothing else: a lower layer that includes a higher one fails to build
# with "No such file or directory" instead of compiling against code it must not depend on.
#
#   pontivex_expose_headers(<target> <folder> [HEADERS <name.h>...])
#     <folder>  the library's folder, relative to the repository root
#     HEADERS   the headers that belong to <target> when several libraries share one folder;
#               by default every *.h directly in <folder> (subfolders are libraries of their own)
option(PONTIVEX_TOOLING_INCLUDES
  "Every library sees the source tree itself, so tools that rewrite sources (clang-tidy -fix) see each header by one path; layering is not enforced" OFF)

function(pontivex_expose_headers target folder)
  if(PONTIVEX_TOOLING_INCLUDES)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  set(source ${PROJECT_SOURCE_DIR}/${folder})
  if(ARG_HEADERS)
    set(headers ${ARG_HEADERS})
  else()
    file(GLOB headers RELATIVE ${source} CONFIGURE_DEPENDS ${source}/*.h)
  endif()
  set(root ${PROJECT_BINARY_DIR}/exposed/${target})
  # Made afresh at every configure, so a removed or moved header stops being reachable.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header IN LISTS headers)
    if(NOT EXISTS ${source}/${header})
      message(FATAL_ERROR "${target}: ${folder}/${header} does not exist")
    endif()
    file(CREATE_LINK ${source}/${header} ${root}/${folder}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# pontivex_check_layers("<layer 1 libraries>" "<layer 2 libraries>" ...)
# Fails the configure step when a library links one of the listed libraries that is not on a
# lower layer. Libraries absent from this build (the fuzz build has few) are passed over.
function(pontivex_check_layers)
  set(level 0)
  foreach(layer IN LISTS ARGN)
    math(EXPR level "${level} + 1")
    separate_arguments(names UNIX_COMMAND "${layer}")
    foreach(name IN LISTS names)
      set(layer_of_${name} ${level})
    endforeach()
  endforeach()
  foreach(layer IN LISTS ARGN)
    separate_arguments(names UNIX_COMMAND "${layer}")
    foreach(name IN LISTS names)
      if(NOT TARGET ${name})
        continue()
      endif()
      get_target_property(linked ${name} LINK_LIBRARIES)
      foreach(other IN LISTS linked)
        if(DEFINED layer_of_${other} AND NOT layer_of_${other} LESS layer_of_${name})
          message(FATAL_ERROR "${name} (layer ${layer_of_${name}}) links ${other} (layer "
                              "${layer_of_${other}}): a library links only lower layers")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
