# The Windows package of the tool, made by `./dev package` with CPack from this cross build:
# korval-onefile-<version>-win64.zip, holding bin/korval-onefile.exe, the launcher image under
# lib/korval-onefile/ (cmake/launcher.cmake) and the CMake package configuration under
# lib/cmake/KorvalOnefile/, in one top folder. It is the layout the tool expects relative to itself,
# as in the Debian package, so the unzipped folder works wherever it is put.
set(KORVAL_PACKAGE_CONFIG_COMPONENT windows_tool)
include(cmake/package_config.cmake)

# The licence and the third-party notices in the top folder, beside bin/, as a Windows user looks for
# them; the notices' first part tells what to ship with a packed application.
install(FILES LICENSE THIRD-PARTY-NOTICES DESTINATION . COMPONENT windows_tool)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME korval-onefile-${PROJECT_VERSION}-win64)
# Beside the Windows tool, the launcher image with its companions (cmake/launcher.cmake).
add_dependencies(korval_packaged korval_launcher korval_pack_files)
include(CPack)
