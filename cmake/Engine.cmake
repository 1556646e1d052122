# kx_engine_library(NAME [DEPS ...]): one static library for one folder of engine/.
# Sources are every .cpp/.c in the folder (and its sub-folders); headers are included as
# "folder/Header.h" from engine/.
function(kx_engine_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(kx_${name} STATIC ${srcs})
  target_include_directories(kx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/engine)
  target_link_libraries(kx_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kx_test(NAME SOURCES... LIBS ... LABELS ...): a GoogleTest program registered with CTest.
function(kx_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KX_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    KX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KX_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
