# The program icon, drawn from its one source (resources/skin/kestrix.svg) at build time: PNGs
# at the sizes menus, title bars and the desktop program ask for, and on Windows one .ico holding
# them all. Rendering here, rather than with an SVG module at run time, keeps the program free of
# one more library on every system.
#   KESTRIX_ICON_SIZES   the sizes drawn
#   KESTRIX_ICON_DIR     where kestrix-<size>.png lie
#   KESTRIX_ICON_PNGS    their paths; KESTRIX_ICON_ICO the .ico (Windows builds only)
#   target kestrix_icon_files builds them
set(KESTRIX_ICON_SVG ${PROJECT_SOURCE_DIR}/resources/skin/kestrix.svg)
set(KESTRIX_ICON_SIZES 16 24 32 48 64 128 256)
set(KESTRIX_ICON_DIR ${PROJECT_BINARY_DIR}/icons)
find_program(KESTRIX_RSVG_CONVERT rsvg-convert)
if(NOT KESTRIX_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert not found: it draws the program icon (scripts/setup.sh installs librsvg2-bin)")
endif()
set(KESTRIX_ICON_PNGS "")
foreach(size ${KESTRIX_ICON_SIZES})
  set(png ${KESTRIX_ICON_DIR}/kestrix-${size}.png)
  add_custom_command(OUTPUT ${png}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRIX_ICON_DIR}
                     COMMAND ${KESTRIX_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${KESTRIX_ICON_SVG}
                     DEPENDS ${KESTRIX_ICON_SVG} VERBATIM)
  list(APPEND KESTRIX_ICON_PNGS ${png})
endforeach()
set(icon_outputs ${KESTRIX_ICON_PNGS})
if(WIN32)
  find_program(KESTRIX_IMAGEMAGICK convert)
  if(NOT KESTRIX_IMAGEMAGICK)
    message(FATAL_ERROR "ImageMagick's convert not found: it packs the program icon for Windows (scripts/setup.sh windows installs it)")
  endif()
  set(KESTRIX_ICON_ICO ${KESTRIX_ICON_DIR}/kestrix.ico)
  add_custom_command(OUTPUT ${KESTRIX_ICON_ICO}
                     COMMAND ${KESTRIX_IMAGEMAGICK} ${KESTRIX_ICON_PNGS} ${KESTRIX_ICON_ICO}
                     DEPENDS ${KESTRIX_ICON_PNGS} VERBATIM)
  list(APPEND icon_outputs ${KESTRIX_ICON_ICO})
endif()
add_custom_target(kestrix_icon_files ALL DEPENDS ${icon_outputs})
