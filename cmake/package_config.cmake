# The CMake package configuration for find_package(KorvalOnefile), as both packages carry it under
# lib/cmake/KorvalOnefile/: the Debian package from the host build, the Windows ZIP from the cross build
# (in its own install component there, so that the Debian package does not take it twice).
include(CMakePackageConfigHelpers)
# 0.x releases make no promise across minor versions; the configuration only runs a host program, so it
# suits a project of any architecture (a 64-bit host tool packing for a cross build).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KorvalOnefileConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
set(korval_package_config_component Unspecified)
if(DEFINED KORVAL_PACKAGE_CONFIG_COMPONENT)
  set(korval_package_config_component ${KORVAL_PACKAGE_CONFIG_COMPONENT})
endif()
# Beside them the mingw-w64 toolchain file that cross-builds an entry library, so that a project
# configures with -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/KorvalOnefile/mingw-w64.cmake, and the
# entry library's header (KorvalOnefile::entry), under include/.
install(FILES cmake/KorvalOnefileConfig.cmake ${CMAKE_BINARY_DIR}/KorvalOnefileConfigVersion.cmake
              cmake/KorvalOnefile.cmake cmake/KorvalOnefileEntry.cmake cmake/mingw-w64.cmake
        DESTINATION lib/cmake/KorvalOnefile COMPONENT ${korval_package_config_component})
# The header goes into a folder of the package's own in the Debian package: KorvalOnefile::entry adds
# its folder to a cross compiler's search, and /usr/include there would hand mingw-w64 glibc's headers.
# The Windows ZIP's prefix is a folder of its own anyway.
if(WIN32)
  set(korval_include_destination include)
else()
  set(korval_include_destination share/korval-onefile/include)
endif()
install(FILES include/korval/onefile_entry.h DESTINATION ${korval_include_destination}/korval
        COMPONENT ${korval_package_config_component})

# What both packages say of themselves; each packaging file adds its generator's own settings.
set(CPACK_PACKAGE_NAME korval-onefile)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Packs a Windows application directory into one self-unpacking executable")
set(CPACK_PACKAGE_VENDOR "korval-onefile developers")
set(CPACK_PACKAGE_CONTACT "korval-onefile developers")
set(CPACK_PACKAGE_DIRECTORY ${KORVAL_OUTPUT_DIR}/package)

# What the packages hold, as one target to build before packaging: no test program.
add_custom_target(korval_packaged)
add_dependencies(korval_packaged korval-onefile)
