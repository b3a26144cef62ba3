# Warnings for every target of the project: libraries, modules, programs and tests.
add_library(pellam_warnings INTERFACE)
# Designated initializers leave the other members at their defaults on purpose.
target_compile_options(pellam_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)

# The Python modules; the sanitizer build leaves them out (an instrumented module needs the
# sanitizer runtime preloaded into the interpreter).
option(PELLAM_PYTHON "Build the Python extension modules" ON)

# PELLAM_SANITIZE=address,undefined builds everything with those sanitizers.
set(PELLAM_SANITIZE "" CACHE STRING "Comma-separated sanitizers for every target (e.g. address,undefined)")
if(PELLAM_SANITIZE)
  add_compile_options(-fsanitize=${PELLAM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${PELLAM_SANITIZE})
endif()
# PELLAM_FUZZ builds the libFuzzer targets of fuzz/ (clang): every library gets coverage
# instrumentation.
option(PELLAM_FUZZ "Build the fuzz targets in fuzz/ (clang)" OFF)
if(PELLAM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# pellam_deliverable(NAME SOURCES a.cpp ... LINK other deliverables/libs ... [BINDINGS bindings.cpp ...])
#   builds the shared library target NAME (namespace pellam::NAME) and, with
#   BINDINGS, the extension module pellam.service.vorrel.NAME.
function(pellam_deliverable NAME)
  cmake_parse_arguments(D "" "" "SOURCES;LINK;BINDINGS" ${ARGN})
  add_library(${NAME} SHARED ${D_SOURCES})
  target_include_directories(${NAME} PUBLIC ${PELLAM_SOURCE_ROOT}/src)
  target_link_libraries(${NAME} PUBLIC ${D_LINK} PRIVATE pellam_warnings)
  set_target_properties(${NAME} PROPERTIES OUTPUT_NAME pellam_${NAME})
  if(D_BINDINGS AND PELLAM_PYTHON)
    pybind11_add_module(py_${NAME} MODULE ${D_BINDINGS})
    target_link_libraries(py_${NAME} PRIVATE ${NAME} pellam_pybind pellam_warnings)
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
  target_link_libraries(${NAME}_program PRIVATE ${P_LINK} pellam_warnings)
  set_target_properties(${NAME}_program PROPERTIES OUTPUT_NAME ${NAME})
endfunction()

# pellam_test(NAME SOURCES ... LINK ...): a GoogleTest program registered with ctest.
# Tests find fixtures through PELLAM_SOURCE_DIR and built files through PELLAM_BUILD_DIR.
function(pellam_test NAME)
  cmake_parse_arguments(T "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${T_LINK} GTest::gtest GTest::gmock GTest::gtest_main pellam_warnings)
  # Shared test helpers: #include "common/test_util.h".
  target_include_directories(${NAME} PRIVATE ${PELLAM_SOURCE_ROOT}/tests)
  target_compile_definitions(${NAME} PRIVATE
    PELLAM_SOURCE_DIR="${PELLAM_SOURCE_ROOT}" PELLAM_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Tests read the fixtures that the build makes from their descriptions.
  add_dependencies(${NAME} fixtures)
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "PELLAM_SOURCE_DIR=${PELLAM_SOURCE_ROOT};PELLAM_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
