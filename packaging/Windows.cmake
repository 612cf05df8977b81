# The Windows program folder, as `cmake --install` lays it out and the installer puts it on a PC:
#
#   kestrix.exe, kestrix-cli.exe        the programs (debug information kept apart, in the build)
#   Qt6*.dll, platforms\, styles\, ...  Qt for Windows: what the programs import, and its plugins
#   device.xml, DtcLookup\, manual\     the program's data
#   doc\                                README, copyright
#
# The pass-through library (QBR77.dll) is the interface maker's, installed with its interface:
# never shipped here. The installer is an MSI made with Debian's wixl from this folder:
# scripts/package.sh windows makes build-windows/package/kestrix-<version>.msi.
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

# The installer's source: scripts/package.sh windows harvests the installed folder beside it.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/kestrix.wxs.in ${CMAKE_BINARY_DIR}/package/kestrix.wxs @ONLY)
file(WRITE ${CMAKE_BINARY_DIR}/package/icon.txt "${KESTRIX_ICON_ICO}")
