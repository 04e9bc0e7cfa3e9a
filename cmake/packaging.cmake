# The Debian package of the tool, made by `./dev package` with CPack: the host tool, the launcher image
# that `pack` writes launchers from (with its default icon and manifest), and the CMake package
# configuration for find_package(KorvalOnefile).
#
# The two halves come from two builds (the tool from this host build, the launcher image from the
# Windows build). CPack runs the install rules of both into one staging root
# (CPACK_INSTALL_CMAKE_PROJECTS), so each build installs only what it built itself: bin/ and
# lib/cmake/KorvalOnefile/ from here, lib/korval-onefile/ from the Windows build (cmake/launcher.cmake).
# The layout is the one the tool expects relative to itself, so the unpacked package works from any
# prefix.

set(KORVAL_TARGET_BUILD_DIR "${KORVAL_OUTPUT_DIR}/target" CACHE PATH
    "the Windows build whose launcher image the package carries")

include(cmake/package_config.cmake)
# Installing (and so packaging) takes the tool that korval_packaged built, without building every host
# test and fuzzer first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The package's copyright file in Debian's machine-readable format, written from LICENSE and
# THIRD-PARTY-NOTICES so that it says exactly what they say; beside it the notices themselves, whose
# first part tells what to ship with a packed application.
set(korval_copyright ${CMAKE_BINARY_DIR}/copyright)
add_custom_command(OUTPUT ${korval_copyright}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/debian_copyright.py ${CMAKE_SOURCE_DIR}/LICENSE
          ${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES ${korval_copyright}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian_copyright.py ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES
  VERBATIM)
add_custom_target(korval_copyright ALL DEPENDS ${korval_copyright})
add_dependencies(korval_packaged korval_copyright)
install(FILES ${korval_copyright} THIRD-PARTY-NOTICES DESTINATION share/doc/korval-onefile)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The tool's own libraries (libc, libstdc++, libzstd) from dpkg-shlibdeps, and nothing else: pack runs
# no other program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# From the Windows build only its unnamed component, the launcher image and its companions:
# korval-onefile.exe and its copy of the package configuration are the Windows ZIP's
# (cmake/packaging_windows.cmake).
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};korval_onefile;ALL;/"
  "${KORVAL_TARGET_BUILD_DIR};korval_onefile;Unspecified;/")
include(CPack)
