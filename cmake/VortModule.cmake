# Helpers shared by the module folders.

# Modules whose texts are in the system code page compile their literals to GBK bytes.
function(vort_gbk_sources target)
  target_compile_options(${target} PRIVATE -fexec-charset=GBK)
endfunction()

# One GoogleTest executable per module, built from <module>/tests/*.cpp and registered with
# CTest under the label <label>; every test runs with the time zone pinned and a fresh machine
# root made by the testsupport fixture.
#   vort_module_tests(<label> LIBS <libs...> [GBK])
function(vort_module_tests label)
  cmake_parse_arguments(ARG "GBK" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  set(_exe ${label}_tests)
  add_executable(${_exe} ${_srcs})
  target_link_libraries(${_exe} PRIVATE ${ARG_LIBS} vort_testsupport GTest::gtest GTest::gmock)
  target_compile_definitions(${_exe} PRIVATE
    VORT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VORT_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_GBK)
    vort_gbk_sources(${_exe})
  endif()
  gtest_discover_tests(${_exe}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} ENVIRONMENT "TZ=Asia/Shanghai" TIMEOUT 300)
endfunction()
