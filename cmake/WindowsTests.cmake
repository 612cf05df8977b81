# The Windows test programs (included from tests/CMakeLists.txt): one per area that has files
# in KESTRIX_WINDOWS_TEST_FILES, each run whole by CTest (under Wine when cross-built: the
# emulator the toolchain file names). KESTRIX_WINDOWS_TEST_PROGRAMS lists them for the scripts.
# The simulated handhelds reach the tests through the in-process link (SimFixtures); the
# pseudo-terminal helpers stay on Linux.
add_library(kestrix_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/TempDir.cpp
                                        ${CMAKE_CURRENT_SOURCE_DIR}/support/SimFixtures.cpp
                                        ${CMAKE_CURRENT_SOURCE_DIR}/support/ProcessIoWin32.cpp)
target_include_directories(kestrix_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(kestrix_test_support PUBLIC kestrix_core kestrix_sim GTest::gtest)
# The shared test files call setenv, unsetenv and mkdtemp: given to them through the platform
# layer.
target_compile_options(kestrix_test_support PUBLIC
                       "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/windows/PosixTestShim.h")

# Every test file is either run or left out with its reason: a new one is never silently missed.
file(GLOB_RECURSE all_test_files RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
foreach(file ${all_test_files})
  if(NOT file MATCHES "^gui/" AND NOT file IN_LIST KESTRIX_WINDOWS_TEST_FILES
     AND NOT file IN_LIST KESTRIX_WINDOWS_TEST_FILES_LEFT_OUT)
    message(FATAL_ERROR "tests/${file} is neither in KESTRIX_WINDOWS_TEST_FILES nor in "
                        "KESTRIX_WINDOWS_TEST_FILES_LEFT_OUT (tests/CMakeLists.txt)")
  endif()
endforeach()
set(areas)
foreach(file ${KESTRIX_WINDOWS_TEST_FILES})
  get_filename_component(area ${file} DIRECTORY)
  list(APPEND areas ${area})
  list(APPEND files_${area} ${CMAKE_CURRENT_SOURCE_DIR}/${file})
endforeach()
list(REMOVE_DUPLICATES areas)
# Left out of every program: what Wine does not pass yet and Linux's own forms of a service.
list(JOIN KESTRIX_WINDOWS_TESTS_PENDING ":" pending)
list(JOIN KESTRIX_WINDOWS_TESTS_LINUX_FORM ":" linux_form)
set(left_out ${KESTRIX_WINDOWS_TESTS_PENDING} ${KESTRIX_WINDOWS_TESTS_LINUX_FORM})
list(JOIN left_out ":" left_out)
set(programs)
foreach(area ${areas})
  add_executable(test_${area} ${files_${area}} ${KESTRIX_PRIVATE_HOME})
  target_link_libraries(test_${area} PRIVATE kestrix_core kestrix_sim kestrix_test_support
                                             GTest::gtest GTest::gtest_main)
  add_test(NAME test_${area} COMMAND test_${area} --gtest_filter=-${left_out})
  set_tests_properties(test_${area} PROPERTIES TIMEOUT 300 LABELS ${area})
  list(APPEND programs test_${area})
endforeach()
add_custom_target(windows_tests DEPENDS ${programs})
file(WRITE ${CMAKE_BINARY_DIR}/windows-test-programs.txt "${programs}")
file(WRITE ${CMAKE_BINARY_DIR}/windows-tests-pending.txt "${pending}")
file(WRITE ${CMAKE_BINARY_DIR}/windows-tests-linux-form.txt "${linux_form}")
list(JOIN KESTRIX_WINDOWS_TESTS_SLOW ":" slow)
file(WRITE ${CMAKE_BINARY_DIR}/windows-tests-slow.txt "${slow}")

# The tool the Wine scripts plug a simulated handheld's port in with (tests/win32/tools).
add_executable(kestrix-wine-plug ${CMAKE_CURRENT_SOURCE_DIR}/win32/tools/wine_plug_port.cpp)
target_link_libraries(kestrix-wine-plug PRIVATE setupapi advapi32)
target_link_options(kestrix-wine-plug PRIVATE -municode)
# The desktop program's tests, run under Wine on a virtual display (scripts/wine-test.sh).
if(TARGET kestrix_gui)
  add_subdirectory(gui)
endif()
