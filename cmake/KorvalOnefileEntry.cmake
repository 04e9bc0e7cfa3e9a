# KorvalOnefile::entry: an INTERFACE target that adds the folder of <korval/onefile_entry.h>, the entry
# library's declaration of run_code and its contract. Link an entry library to it:
#   target_link_libraries(myapp PRIVATE KorvalOnefile::entry)
# The header is found where this file lies in an installation (the Debian package's
# <prefix>/share/korval-onefile/include, the Windows ZIP's <prefix>/include, beside
# <prefix>/lib/cmake/KorvalOnefile/) or in the source tree (include/ beside cmake/). Never a system
# folder such as /usr/include: the target's folder reaches a cross compiler's command line, which must
# not search the host's C library headers.
include_guard(GLOBAL)

if(NOT TARGET KorvalOnefile::entry)
  foreach(_korval_include IN ITEMS "${CMAKE_CURRENT_LIST_DIR}/../../../share/korval-onefile/include"
                                   "${CMAKE_CURRENT_LIST_DIR}/../../../include" "${CMAKE_CURRENT_LIST_DIR}/../include")
    get_filename_component(_korval_include "${_korval_include}" ABSOLUTE)
    if(EXISTS "${_korval_include}/korval/onefile_entry.h")
      add_library(KorvalOnefile::entry INTERFACE IMPORTED)
      set_target_properties(KorvalOnefile::entry PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_korval_include}")
      break()
    endif()
  endforeach()
  unset(_korval_include)
endif()
