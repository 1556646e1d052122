# Used by tools/fuzz.sh (as CMAKE_PROJECT_INCLUDE) while tests/CMakeLists.txt does not add the
# fuzz folder itself: adds the fuzz targets without the unit tests.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/fuzz-targets)
