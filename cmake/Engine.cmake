# kx_engine_library(NAME [FILES ...] [DEPS ...] [PRIVATE_DEPS ...]): one static library of engine/.
# Without FILES its sources are every .cpp/.c in the folder (and its sub-folders); a folder that
# builds two libraries lists each one's files, headers included, so that every file has one owner.
# DEPS and PRIVATE_DEPS are third-party packages only: which engine libraries a library uses is
# written once, in engine/CMakeLists.txt (kx_uses). Headers are included as "folder/Header.h"
# from engine/.
function(kx_engine_library name)
  cmake_parse_arguments(ARG "" "" "FILES;DEPS;PRIVATE_DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_FILES)
    set(srcs "")
    foreach(f ${ARG_FILES})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
        message(FATAL_ERROR "kx_${name}: ${folder}/${f} is listed but doesn't exist")
      endif()
      list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endforeach()
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    if(NOT srcs)
      set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    endif()
  endif()
  add_library(kx_${name} STATIC ${srcs})
  target_include_directories(kx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/engine)
  target_link_libraries(kx_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # What the layers check needs: the folder, and the files when the folder has two owners.
  set_target_properties(kx_${name} PROPERTIES KX_FOLDER "${folder}" KX_FILES "${ARG_FILES}")
  set_property(GLOBAL APPEND PROPERTY KX_ENGINE_LIBRARIES ${name})
endfunction()

# kx_layers("lowest" "next" "a b c" ...): the layers of the engine's libraries, lowest first; the
# names of one argument share a layer.
function(kx_layers)
  set(rank 0)
  foreach(layer ${ARGN})
    string(REPLACE " " ";" names "${layer}")
    foreach(n ${names})
      set_property(GLOBAL PROPERTY KX_LAYER_${n} ${rank})
    endforeach()
    math(EXPR rank "${rank} + 1")
  endforeach()
endfunction()

# kx_uses(NAME USED...): the engine libraries NAME uses. A use goes to a lower layer, or to a
# library of the same layer (one system using another); kx_check_layers refuses anything else.
function(kx_uses name)
  foreach(used ${ARGN})
    target_link_libraries(kx_${name} PUBLIC kx_${used})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KX_USES_${name} ${ARGN})
endfunction()

# Depth-first walk for a circle among the uses; sets KX_CIRCLE in the caller to the path found.
function(kx_find_circle name path)
  list(FIND path ${name} at)
  if(NOT at EQUAL -1)
    list(SUBLIST path ${at} -1 circle)
    list(APPEND circle ${name})
    string(REPLACE ";" " -> " circle "${circle}")
    set(KX_CIRCLE "${circle}" PARENT_SCOPE)
    return()
  endif()
  get_property(done GLOBAL PROPERTY KX_ACYCLIC_${name})
  if(done)
    return()
  endif()
  list(APPEND path ${name})
  get_property(uses GLOBAL PROPERTY KX_USES_${name})
  foreach(used ${uses})
    kx_find_circle(${used} "${path}")
    if(KX_CIRCLE)
      set(KX_CIRCLE "${KX_CIRCLE}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY KX_ACYCLIC_${name} TRUE)
endfunction()

# Checks every use against the layers (the configure fails on a use that goes up, on a library
# without a layer and on a circle) and writes the layers file the layers test reads: one line a
# library, "NAME FOLDER [USED,...] [FILE,...]", with "-" for an empty list.
function(kx_check_layers out)
  get_property(names GLOBAL PROPERTY KX_ENGINE_LIBRARIES)
  set(text "")
  foreach(name ${names})
    get_property(rank GLOBAL PROPERTY KX_LAYER_${name})
    if("${rank}" STREQUAL "")
      message(FATAL_ERROR "kx_${name} has no layer in engine/CMakeLists.txt")
    endif()
    get_property(uses GLOBAL PROPERTY KX_USES_${name})
    foreach(used ${uses})
      get_property(used_rank GLOBAL PROPERTY KX_LAYER_${used})
      if("${used_rank}" STREQUAL "" OR used_rank GREATER rank)
        message(FATAL_ERROR "kx_${name} uses kx_${used}, a library above its own layer")
      endif()
    endforeach()
    set(KX_CIRCLE "")
    kx_find_circle(${name} "")
    if(KX_CIRCLE)
      message(FATAL_ERROR "The engine's libraries use each other in a circle: ${KX_CIRCLE}")
    endif()
    get_target_property(folder kx_${name} KX_FOLDER)
    get_target_property(files kx_${name} KX_FILES)
    string(REPLACE ";" "," uses "${uses}")
    string(REPLACE ";" "," files "${files}")
    if(uses STREQUAL "")
      set(uses "-")
    endif()
    if(files STREQUAL "" OR files STREQUAL "files-NOTFOUND")
      set(files "-")
    endif()
    string(APPEND text "${name} ${folder} ${uses} ${files}\n")
  endforeach()
  file(GENERATE OUTPUT ${out} CONTENT "${text}")
endfunction()

# The tests of these labels start a software rasterizer (llvmpipe for OpenGL, lavapipe for
# Vulkan). Each would start a thread a core and the memory that goes with them; a test draws
# small pictures, and the suite runs a test a core beside it, so each gets KX_TEST_RASTER_THREADS.
set(KX_RASTER_LABELS gl vk e2e)
set(KX_TEST_RASTER_THREADS 2 CACHE STRING "Threads of the software rasterizer in each test")
# A Vulkan test takes a slot of the resource "vulkan" (the resource file the test command hands
# to ctest): the suite runs no more than KX_TEST_VULKAN_SLOTS of them at once, whatever its jobs.
# A Vulkan test holds one to one and a half gigabytes (its shaders compiled, the validation
# layers), some up to 2.2 GB: a slot for every 3.5 GB, two at least (six on 24 GB: with two
# rasterizer threads each, twelve cores draw while the other tests take the rest).
# Every test that starts a renderer also takes its share of the resource "memory", which holds
# two fifths of the machine's memory in half-gigabyte units: four for a Vulkan test, two for a
# run of the real executable, one for an OpenGL test program. With the other tests beside them (a tenth more), the suite keeps to
# half the machine however its Vulkan tests and engine runs fall together (at its start they all
# would: CTest starts the costliest first). The test command (tools/test.sh) gives a run more when
# the machine has it free: two thirds of the memory available as the run starts.
cmake_host_system_information(RESULT kx_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR kx_vulkan_slots "${kx_memory_mb} / 3584")
if(kx_vulkan_slots LESS 2)
  set(kx_vulkan_slots 2)
endif()
set(KX_TEST_VULKAN_SLOTS ${kx_vulkan_slots} CACHE STRING "Vulkan tests the suite runs at once")
math(EXPR kx_memory_units "${kx_memory_mb} / 1280")
if(kx_memory_units LESS 6)
  set(kx_memory_units 6)
endif()
set(KX_TEST_MEMORY_UNITS ${kx_memory_units} CACHE STRING
    "Half-gigabytes the suite's renderer tests may hold at once")
# What a test that runs the real executable takes of the suite's resources (the shell tests of
# tests/data and the examples too).
set(KX_ENGINE_RUN_RESOURCES "memory:2")
# ...and a test that runs two Vulkan engines side by side: two Vulkan tests' share, or the whole
# pool on a machine whose pool is smaller.
set(kx_pair_memory 8)
if(KX_TEST_MEMORY_UNITS LESS kx_pair_memory)
  set(kx_pair_memory ${KX_TEST_MEMORY_UNITS})
endif()
set(KX_VULKAN_PAIR_RESOURCES "vulkan:2,memory:${kx_pair_memory}")
set(KX_TEST_RESOURCES ${CMAKE_BINARY_DIR}/tests/resources.json)
file(WRITE ${KX_TEST_RESOURCES}
     "{\"version\": {\"major\": 1, \"minor\": 0},\n"
     " \"local\": [{\"vulkan\": [{\"id\": \"0\", \"slots\": ${KX_TEST_VULKAN_SLOTS}}],\n"
     "             \"memory\": [{\"id\": \"0\", \"slots\": ${KX_TEST_MEMORY_UNITS}}]}]}\n")

# The CTest properties of a kx_test's tests: its labels, the rasterizer's threads, and the
# Vulkan slot when `heavy`.
function(kx_test_properties out labels heavy)
  set(props LABELS "${labels}")
  foreach(label ${labels})
    if(label IN_LIST KX_RASTER_LABELS)
      list(APPEND props ENVIRONMENT "LP_NUM_THREADS=${KX_TEST_RASTER_THREADS}")
      break()
    endif()
  endforeach()
  # CTest starts the costliest tests first, by the times of the last run where it has them and by
  # COST where it hasn't (a fresh build): the Vulkan tests, then the runs of the real executables,
  # so that no long test starts last and runs on alone.
  if(heavy)
    list(APPEND props RESOURCE_GROUPS "vulkan:1,memory:4" COST 60)
  elseif("e2e" IN_LIST labels)
    list(APPEND props RESOURCE_GROUPS "${KX_ENGINE_RUN_RESOURCES}" COST 20)
  elseif("gl" IN_LIST labels)
    list(APPEND props RESOURCE_GROUPS "memory:1")
  endif()
  set(${out} "${props}" PARENT_SCOPE)
endfunction()

# The measured seconds of the suite's longer tests (tests/costs.txt) as their CTest COST, over the
# costs of their kinds above: CTest orders by COST before its own times of a last run, and with a
# kind's cost alone a 150-second engine run ranks with a 2-second one and may start last.
# kx_test_costs() in tests/: an include that CTest reads after the GoogleTest programs' lists (the
# tests are named only once a program is built). kx_directory_test_costs() at the end of a folder
# of add_test tests: theirs at once, but for those given a COST of their own.
set(KX_TEST_COSTS_FILE ${PROJECT_SOURCE_DIR}/tests/costs.txt)
function(kx_read_test_costs out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KX_TEST_COSTS_FILE})
  file(STRINGS ${KX_TEST_COSTS_FILE} lines REGEX "^[^# ]+ [0-9.]+$")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()
function(kx_test_costs)
  kx_read_test_costs(lines)
  set(text "")
  foreach(line ${lines})
    string(REGEX REPLACE "^([^ ]+) ([0-9.]+)$" "set_tests_properties([==[\\1]==] PROPERTIES COST \\2)\n" call "${line}")
    string(APPEND text "${call}")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/test_costs.cmake "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/test_costs.cmake)
endfunction()
function(kx_directory_test_costs)
  kx_read_test_costs(lines)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(line ${lines})
    string(REGEX REPLACE " .*" "" name "${line}")
    if(name IN_LIST tests)
      get_test_property(${name} COST own)
      if(NOT own)
        string(REGEX REPLACE ".* " "" cost "${line}")
        set_tests_properties(${name} PROPERTIES COST ${cost})
      endif()
    endif()
  endforeach()
endfunction()

# Every test source includes GoogleTest, whose headers take most of a small test's compile: they
# are compiled once for all the test programs, in kx_test_headers, a program built with the
# tests' own flags (a precompiled header serves only compiles of the same flags).
function(kx_test_headers)
  if(TARGET kx_test_headers)
    return()
  endif()
  add_executable(kx_test_headers ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(kx_test_headers PRIVATE GTest::gtest GTest::gtest_main)
  kx_test_flags(kx_test_headers)
  target_precompile_headers(kx_test_headers PRIVATE <gtest/gtest.h>)
endfunction()

# The compile flags every test program shares.
function(kx_test_flags name)
  target_compile_definitions(${name} PRIVATE
    KX_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    KX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KX_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # A test's own code is checks and set-up, never the hot path: -O1 and line tables compile it in
  # half the time of -O2 with full debug information, and the engine it tests keeps its flags.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1 -g1>)
endfunction()

# kx_test(NAME SOURCES... LIBS ... LABELS ... [SERIAL filter] [VULKAN filter]): a GoogleTest
# program registered with CTest; the tests matching the GoogleTest filter SERIAL run with nothing
# else beside them (their timing is what they check: a loaded machine would fail them for its own
# load). The tests matching VULKAN (all of a program labelled vk) take a Vulkan slot.
function(kx_test name)
  cmake_parse_arguments(ARG "" "SERIAL;VULKAN" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  kx_test_flags(${name})
  kx_test_headers()
  target_precompile_headers(${name} REUSE_FROM kx_test_headers)
  # The unit programs, built alone by the target kx_unit_tests (the sanitizer run needs no more).
  if("unit" IN_LIST ARG_LABELS)
    if(NOT TARGET kx_unit_tests)
      add_custom_target(kx_unit_tests)
    endif()
    add_dependencies(kx_unit_tests ${name})
  endif()
  # The serial tests, the Vulkan ones and the rest, each discovered with its properties (a serial
  # test runs alone already and takes no slot). A parametrised test is named by its table's name
  # generator alone (NO_PRETTY_VALUES): the printed value would add the case's bytes, pointers
  # included, and the name would change from build to build.
  kx_test_properties(plain "${ARG_LABELS}" FALSE)
  kx_test_properties(vulkan "${ARG_LABELS}" TRUE)
  if("vk" IN_LIST ARG_LABELS)
    set(ARG_VULKAN "*")
  endif()
  if(ARG_SERIAL)
    gtest_discover_tests(${name} TEST_FILTER "${ARG_SERIAL}" PROPERTIES ${plain} RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  endif()
  if(ARG_VULKAN)
    gtest_discover_tests(${name} TEST_FILTER "${ARG_VULKAN}-${ARG_SERIAL}" PROPERTIES ${vulkan} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  endif()
  if(NOT ARG_VULKAN STREQUAL "*")
    set(others ${ARG_SERIAL} ${ARG_VULKAN})
    string(JOIN ":" others ${others})
    gtest_discover_tests(${name} TEST_FILTER "*-${others}" PROPERTIES ${plain} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  endif()
endfunction()
