# The Windows program (runner/windows), cross-built with mingw-w64 as a project
# of its own when the cross compiler is present, and its tests under Wine: one
# Wine session (prefix, X server, wineserver) set up once per test run.
option(BUILD_WINDOWS_RUNNER "Cross-build the Windows program and test it under Wine (needs mingw-w64)" ON)
if(NOT BUILD_WINDOWS_RUNNER)
  return()
endif()

set(windows_tests_dir "${CMAKE_SOURCE_DIR}/runner/windows/tests")

find_program(MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(MINGW_WINDRES x86_64-w64-mingw32-windres)
if(NOT MINGW_CXX OR NOT MINGW_WINDRES)
  message(STATUS "No mingw-w64 cross compiler: the Windows program is not built")
  add_test(NAME windows.cross_compiler
    COMMAND sh -c "echo 'no mingw-w64 cross compiler: the Windows program is not built'; exit 77")
  set_tests_properties(windows.cross_compiler PROPERTIES SKIP_RETURN_CODE 77)
  return()
endif()

# The icon is drawn at build time by a program of ours.
add_executable(make_icon runner/windows/icon/make_icon.cpp)
project_flags(make_icon)
set(runner_icon "${CMAKE_BINARY_DIR}/runner/windows/merrowlantern.ico")
add_custom_command(OUTPUT "${runner_icon}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/runner/windows"
  COMMAND make_icon "${runner_icon}"
  DEPENDS make_icon
  COMMENT "Drawing the program's icon")
add_custom_target(runner_windows_icon DEPENDS "${runner_icon}")

set(cross_args
  -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
  -DWERROR=${WERROR}
  -DRUNNER_ICON=${runner_icon})
foreach(launcher CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER)
  if(${launcher})
    list(APPEND cross_args -D${launcher}=${${launcher}})
  endif()
endforeach()

set(windows_build_dir "${CMAKE_BINARY_DIR}/runner/windows/cross")
set(windows_bin_dir "${windows_build_dir}/bin")
include(ExternalProject)
ExternalProject_Add(runner_windows
  SOURCE_DIR "${CMAKE_SOURCE_DIR}/runner/windows"
  BINARY_DIR "${windows_build_dir}"
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS ${cross_args}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  DEPENDS runner_windows_icon)

# Tests under Wine. They share one Wine session and the one X display, so they
# run one at a time.
set(wine_state "${CMAKE_BINARY_DIR}/runner/windows/wine-session.env")
set(wine_session "${windows_tests_dir}/wine_session.sh")
add_test(NAME windows.wine_session.start COMMAND bash "${wine_session}" start "${wine_state}")
add_test(NAME windows.wine_session.stop COMMAND bash "${wine_session}" stop "${wine_state}")
set_tests_properties(windows.wine_session.start PROPERTIES FIXTURES_SETUP windows_wine TIMEOUT 300)
set_tests_properties(windows.wine_session.stop PROPERTIES FIXTURES_CLEANUP windows_wine TIMEOUT 60)

add_test(NAME windows.runner_in_process
  COMMAND bash "${wine_session}" run "${wine_state}" "${windows_bin_dir}" runner_windows_tests.exe)
foreach(case arguments no-arguments view-refused)
  add_test(NAME windows.runner.${case}
    COMMAND bash "${windows_tests_dir}/runner_end_to_end.sh" "${wine_state}" "${windows_bin_dir}" ${case})
  list(APPEND windows_wine_tests windows.runner.${case})
endforeach()
set_tests_properties(windows.runner_in_process ${windows_wine_tests} PROPERTIES
  FIXTURES_REQUIRED windows_wine
  RESOURCE_LOCK windows_wine_desktop
  SKIP_RETURN_CODE 77
  TIMEOUT 120)
set_tests_properties(windows.wine_session.start windows.wine_session.stop PROPERTIES
  RESOURCE_LOCK windows_wine_desktop
  SKIP_RETURN_CODE 77)
