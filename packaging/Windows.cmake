# The Windows program folder, as `cmake --install` lays it out and the installer puts it on a PC:
#
#   kestrix.exe, kestrix-cli.exe        the programs (debug information kept apart, in the build)
#   Qt6*.dll, platforms\, styles\, ...  Qt for Windows: what the programs import, and its plugins
#   device.xml, DtcLookup\, manual\     the program's data
#   doc\                                README, copyright
#
# The pass-through library (QBR77.dll) is the interface maker's, installed with its interface:
# never shipped here. The installer is CPack's NSIS generator with Debian's nsis:
# scripts/package.sh windows makes build-windows/package/kestrix-<version>-setup.exe.
set(programs kestrix-cli)
if(TARGET kestrix)
  list(APPEND programs kestrix)
endif()
install(TARGETS ${programs} RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/resources/device.xml DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/resources/DtcLookup/OBDII.txt DESTINATION DtcLookup)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/manual/ DESTINATION manual)
install(FILES ${PROJECT_SOURCE_DIR}/README.md copyright DESTINATION doc)
if(TARGET kestrix)
  find_program(KESTRIX_MINGW_OBJDUMP ${KESTRIX_MINGW_TRIPLET}-objdump REQUIRED)
  set(deploy_programs "")
  foreach(program ${programs})
    list(APPEND deploy_programs ${program}.exe)
  endforeach()
  install(CODE "
    set(KESTRIX_DEPLOY_QT \"${KESTRIX_WINDOWS_QT}\")
    set(KESTRIX_DEPLOY_DIRS \"${KESTRIX_MINGW_RUNTIME_DIRS}\")
    set(KESTRIX_DEPLOY_OBJDUMP \"${KESTRIX_MINGW_OBJDUMP}\")
    set(KESTRIX_DEPLOY_PROGRAMS \"${deploy_programs}\")")
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/DeployWindowsRuntime.cmake)
endif()

# The licence page shows the copyright as text.
configure_file(copyright ${CMAKE_CURRENT_BINARY_DIR}/copyright.txt COPYONLY)
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME kestrix)
set(CPACK_PACKAGE_VENDOR "Kestrix")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware upgrades for handheld automotive tools")
set(CPACK_PACKAGE_FILE_NAME kestrix-${PROJECT_VERSION}-setup)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Kestrix)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Kestrix)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_BINARY_DIR}/copyright.txt)
set(CPACK_NSIS_PACKAGE_NAME Kestrix)
set(CPACK_NSIS_DISPLAY_NAME "Kestrix ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
# The programs lie at the folder's root, not in bin\.
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_PACKAGE_EXECUTABLES kestrix Kestrix)
set(CPACK_NSIS_INSTALLED_ICON_NAME kestrix.exe)
if(KESTRIX_ICON_ICO)
  set(CPACK_NSIS_MUI_ICON ${KESTRIX_ICON_ICO})
  set(CPACK_NSIS_MUI_UNIICON ${KESTRIX_ICON_ICO})
endif()
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
