# find_package(KorvalOnefile 0.1 CONFIG REQUIRED) gives korval_add_onefile() (see KorvalOnefile.cmake),
# the target KorvalOnefile::entry for the entry library's header (KorvalOnefileEntry.cmake)
# and sets KORVAL_ONEFILE_EXECUTABLE to the korval-onefile of this installation, <prefix>/bin beside
# <prefix>/lib/cmake/KorvalOnefile/, wherever the package was unpacked. A tool found elsewhere (on PATH)
# would write launchers from another installation's launcher image. Set KORVAL_ONEFILE_EXECUTABLE to
# choose one.

get_filename_component(_korval_onefile_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
# NO_CMAKE_FIND_ROOT_PATH: a cross toolchain's root must not re-root the search for a host program.
find_program(KORVAL_ONEFILE_EXECUTABLE korval-onefile
  PATHS "${_korval_onefile_prefix}/bin" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
  DOC "the korval-onefile host tool")
if(NOT KORVAL_ONEFILE_EXECUTABLE)
  set(KorvalOnefile_FOUND FALSE)
  if(NOT CMAKE_HOST_WIN32 AND EXISTS "${_korval_onefile_prefix}/bin/korval-onefile.exe")
    # The Windows ZIP, read by CMake on another system: its tool runs on Windows only.
    set(KorvalOnefile_NOT_FOUND_MESSAGE "${_korval_onefile_prefix} is the Windows package of korval-onefile "
        "(bin/korval-onefile.exe runs on Windows only); on Linux install the Debian package")
  else()
    set(KorvalOnefile_NOT_FOUND_MESSAGE "korval-onefile is missing from ${_korval_onefile_prefix}/bin")
  endif()
  unset(_korval_onefile_prefix)
  return()
endif()
unset(_korval_onefile_prefix)

include("${CMAKE_CURRENT_LIST_DIR}/KorvalOnefile.cmake")
