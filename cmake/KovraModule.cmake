# kovra_module(<name> DEPS <targets...>)
#   One library module of core: sources in core/src/<name>/, tests in
#   core/tests/<name>/ (one test program per module).
#   TEST_DEPS: extra libraries for the module's test program.
#   TEST_WRAPPER: a command that runs the test program (for example inside a
#   private keyring session); the program then counts as one test.
function(kovra_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TEST_WRAPPER" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}/*.cpp)
  if(_src)
    add_library(kovra_${name} STATIC ${_src})
    target_include_directories(kovra_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(kovra_${name} PUBLIC ${M_DEPS})
    set_target_properties(kovra_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  else()
    add_library(kovra_${name} INTERFACE)
    target_include_directories(kovra_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(kovra_${name} INTERFACE ${M_DEPS})
  endif()

  if(KOVRA_TESTS AND NOT KOVRA_FUZZ)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${name}/*.cpp)
    if(_tests)
      add_executable(kovra_${name}_tests ${_tests})
      # Tests reach a module's internal headers as "<module>/<header>".
      target_include_directories(kovra_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(kovra_${name}_tests PRIVATE kovra_${name} kovra_testing ${M_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
      if(M_TEST_WRAPPER)
        add_test(NAME kovra_${name}_tests COMMAND ${M_TEST_WRAPPER} $<TARGET_FILE:kovra_${name}_tests>)
      else()
        gtest_discover_tests(kovra_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
      endif()
    endif()
  endif()
endfunction()
