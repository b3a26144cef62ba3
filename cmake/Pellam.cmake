# pellam_deliverable(NAME SOURCES a.cpp ... LINK other deliverables/libs ... [BINDINGS bindings.cpp ...])
#   builds the shared library target NAME (namespace pellam::NAME) and, with
#   BINDINGS, the extension module pellam.service.vorrel.NAME.
function(pellam_deliverable NAME)
  cmake_parse_arguments(D "" "" "SOURCES;LINK;BINDINGS" ${ARGN})
  add_library(${NAME} SHARED ${D_SOURCES})
  target_include_directories(${NAME} PUBLIC ${PELLAM_SOURCE_ROOT}/src)
  target_link_libraries(${NAME} PUBLIC ${D_LINK})
  set_target_properties(${NAME} PROPERTIES OUTPUT_NAME pellam_${NAME})
  target_compile_options(${NAME} PRIVATE -Wall -Wextra)
  if(D_BINDINGS)
    pybind11_add_module(py_${NAME} MODULE ${D_BINDINGS})
    target_link_libraries(py_${NAME} PRIVATE ${NAME} pellam_pybind)
    set_target_properties(py_${NAME} PROPERTIES
      OUTPUT_NAME ${NAME}
      LIBRARY_OUTPUT_DIRECTORY ${PELLAM_PACKAGE_DIR}
      BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  endif()
endfunction()

# pellam_program(NAME SOURCES main.cpp LINK lib ...): a program NAME in build/bin.
function(pellam_program NAME)
  cmake_parse_arguments(P "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${NAME}_program ${P_SOURCES})
  target_link_libraries(${NAME}_program PRIVATE ${P_LINK})
  set_target_properties(${NAME}_program PROPERTIES OUTPUT_NAME ${NAME})
endfunction()

# pellam_test(NAME SOURCES ... LINK ...): a GoogleTest program registered with ctest.
# Tests find fixtures through PELLAM_SOURCE_DIR and built files through PELLAM_BUILD_DIR.
function(pellam_test NAME)
  cmake_parse_arguments(T "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${T_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${NAME} PRIVATE
    PELLAM_SOURCE_DIR="${PELLAM_SOURCE_ROOT}" PELLAM_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Tests read the fixtures that the build makes from their descriptions.
  if(TARGET fixtures)
    add_dependencies(${NAME} fixtures)
  endif()
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "PELLAM_SOURCE_DIR=${PELLAM_SOURCE_ROOT};PELLAM_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
