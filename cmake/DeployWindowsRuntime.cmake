# Run at install time (install(SCRIPT)): puts beside the installed programs every DLL of Qt for
# Windows they import, directly or through another such DLL, and the plugins those Qt modules
# load at run time, each with what it imports in turn (a plugin may import the compiler's C++
# runtime, which then comes along too). Found from the files' own import tables (objdump), not
# from a list kept by hand, so a module the program starts to use comes along.
# Expects KESTRIX_DEPLOY_QT (Qt for Windows), KESTRIX_DEPLOY_DIRS (where else a DLL may come from:
# the compiler's runtime), KESTRIX_DEPLOY_OBJDUMP and KESTRIX_DEPLOY_PROGRAMS (file names in the
# install folder) to be set before it.
cmake_policy(VERSION 3.25)
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(queue "")
foreach(program ${KESTRIX_DEPLOY_PROGRAMS})
  list(APPEND queue "${dest}/${program}")
endforeach()

# The plugins a Qt module loads by itself: the window system's, the widget styles, the printers.
set(plugins_of_Qt6Gui platforms/qwindows.dll)
set(plugins_of_Qt6Widgets styles/*.dll)
set(plugins_of_Qt6PrintSupport printsupport/*.dll)

set(seen "")
while(queue)
  list(POP_FRONT queue file)
  execute_process(COMMAND ${KESTRIX_DEPLOY_OBJDUMP} -p ${file} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "deploy: cannot read the imports of ${file}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" names "${table}")
  foreach(line ${names})
    string(REGEX REPLACE "DLL Name: ([^\r\n]+)" "\\1" dll "${line}")
    string(STRIP "${dll}" dll)
    if(dll IN_LIST seen)
      continue()
    endif()
    set(from "")
    foreach(dir "${KESTRIX_DEPLOY_QT}/bin" ${KESTRIX_DEPLOY_DIRS})
      if(NOT from AND EXISTS "${dir}/${dll}")
        set(from "${dir}/${dll}")
      endif()
    endforeach()
    if(NOT from)
      continue()  # a system DLL
    endif()
    list(APPEND seen ${dll})
    file(INSTALL "${from}" DESTINATION "${dest}")
    list(APPEND queue "${dest}/${dll}")
    string(REGEX REPLACE "\\.dll$" "" module "${dll}")
    foreach(pattern ${plugins_of_${module}})
      get_filename_component(kind ${pattern} DIRECTORY)
      file(GLOB found "${KESTRIX_DEPLOY_QT}/plugins/${pattern}")
      foreach(plugin ${found})
        file(INSTALL "${plugin}" DESTINATION "${dest}/${kind}")
        get_filename_component(name ${plugin} NAME)
        list(APPEND queue "${dest}/${kind}/${name}")
      endforeach()
    endforeach()
  endforeach()
endwhile()
