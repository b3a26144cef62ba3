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

# Installed layout: programs in bin, the project's libraries in lib/pellam (private: no other
# program links them, so they stay out of the linker's search path), the Python package below
# PELLAM_PYTHON_INSTALL_DIR. Every installed binary finds the libraries through an
# $ORIGIN-relative RUNPATH, so the tree works wherever it is copied; the build tree's own
# absolute RUNPATH is dropped on install.
include(GNUInstallDirs)
set(PELLAM_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING
    "Install directory of the Python package, relative to the prefix")
set(PELLAM_PACKAGE_INSTALL_DIR "${PELLAM_PYTHON_INSTALL_DIR}/pellam/service/vorrel")
cmake_path(NORMAL_PATH PELLAM_PACKAGE_INSTALL_DIR)
set(PELLAM_LIB_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pellam")
file(RELATIVE_PATH _pellam_bin_to_lib "/p/${CMAKE_INSTALL_BINDIR}" "/p/${PELLAM_LIB_INSTALL_DIR}")
file(RELATIVE_PATH _pellam_pkg_to_lib "/p/${PELLAM_PACKAGE_INSTALL_DIR}" "/p/${PELLAM_LIB_INSTALL_DIR}")
file(RELATIVE_PATH PELLAM_PKG_TO_BIN "/p/${PELLAM_PACKAGE_INSTALL_DIR}" "/p/${CMAKE_INSTALL_BINDIR}")
set(PELLAM_PROGRAM_RPATH "$ORIGIN/${_pellam_bin_to_lib}")
set(PELLAM_MODULE_RPATH "$ORIGIN/${_pellam_pkg_to_lib}")

# pellam_install_library(TARGET): a shared library of the project into lib/pellam.
function(pellam_install_library TARGET)
  set_target_properties(${TARGET} PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_property(GLOBAL APPEND PROPERTY PELLAM_INSTALLED_TARGETS ${TARGET})
  install(TARGETS ${TARGET} LIBRARY DESTINATION ${PELLAM_LIB_INSTALL_DIR} COMPONENT runtime)
endfunction()

# pellam_install_module(TARGET): an extension module into the installed package.
function(pellam_install_module TARGET)
  set_target_properties(${TARGET} PROPERTIES INSTALL_RPATH "${PELLAM_MODULE_RPATH}")
  set_property(GLOBAL APPEND PROPERTY PELLAM_INSTALLED_TARGETS ${TARGET})
  set_property(GLOBAL APPEND PROPERTY PELLAM_PY_MODULES ${TARGET})
  install(TARGETS ${TARGET} LIBRARY DESTINATION ${PELLAM_PACKAGE_INSTALL_DIR} COMPONENT runtime)
endfunction()

# pellam_deliverable(NAME SOURCES a.cpp ... LINK other deliverables/libs ... [BINDINGS bindings.cpp ...])
#   builds the shared library target NAME (namespace pellam::NAME) and, with
#   BINDINGS, the extension module pellam.service.vorrel.NAME.
#   Its objects (target NAME_objects) also make NAME_static, which a program built with
#   pellam_program(... STATIC) links instead.
function(pellam_deliverable NAME)
  cmake_parse_arguments(D "" "" "SOURCES;LINK;BINDINGS" ${ARGN})
  add_library(${NAME}_objects OBJECT ${D_SOURCES})
  target_include_directories(${NAME}_objects PUBLIC ${PELLAM_SOURCE_ROOT}/src)
  target_link_libraries(${NAME}_objects PUBLIC ${D_LINK} PRIVATE pellam_warnings)
  add_library(${NAME} SHARED $<TARGET_OBJECTS:${NAME}_objects>)
  target_include_directories(${NAME} PUBLIC ${PELLAM_SOURCE_ROOT}/src)
  target_link_libraries(${NAME} PUBLIC ${D_LINK})
  # The static twin takes the other deliverables' twins and, where installed, the system
  # libraries' archives in place of their shared objects (of those, only what a program
  # compiling against the twin needs: include paths and definitions).
  set(_static_link "")
  set(_archived "")
  foreach(_l IN LISTS D_LINK)
    string(MAKE_C_IDENTIFIER "${_l}" _id)
    if(TARGET ${_l}_static)
      list(APPEND _static_link ${_l}_static)
    elseif(PELLAM_STATIC_ARCHIVE_${_id})
      list(APPEND _static_link ${PELLAM_STATIC_ARCHIVE_${_id}})
      list(APPEND _archived ${_l})
    else()
      list(APPEND _static_link ${_l})
    endif()
  endforeach()
  add_library(${NAME}_static STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${NAME}_objects>)
  target_include_directories(${NAME}_static PUBLIC ${PELLAM_SOURCE_ROOT}/src)
  target_link_libraries(${NAME}_static PUBLIC ${_static_link})
  foreach(_l IN LISTS _archived)
    target_include_directories(${NAME}_static PUBLIC $<TARGET_PROPERTY:${_l},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${NAME}_static PUBLIC $<TARGET_PROPERTY:${_l},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
  set_target_properties(${NAME} PROPERTIES OUTPUT_NAME pellam_${NAME})
  # Calls between a library's own functions bind at link time: no symbol look-ups at start-up
  # and no PLT hops for them. Data stays interposable, so shared state still exists once.
  target_link_options(${NAME} PRIVATE -Wl,-Bsymbolic-functions)
  pellam_install_library(${NAME})
  if(D_BINDINGS AND PELLAM_PYTHON)
    pybind11_add_module(py_${NAME} MODULE ${D_BINDINGS})
    target_link_libraries(py_${NAME} PRIVATE ${NAME} pellam_pybind pellam_warnings)
    set_target_properties(py_${NAME} PROPERTIES
      OUTPUT_NAME ${NAME}
      LIBRARY_OUTPUT_DIRECTORY ${PELLAM_PACKAGE_DIR})
    pellam_install_module(py_${NAME})
  endif()
endfunction()

# pellam_program(NAME [STATIC] SOURCES main.cpp LINK lib ...): a program NAME in build/bin.
# STATIC links the deliverables' static twins: a short run of the program then spends no
# time loading, relocating and faulting in a dozen shared objects before main. The build
# tree's program takes the system libraries' archives too; the installed one (built in
# build/package/bin) takes the libraries Debian 12 ships as shared objects, so that their
# security updates reach it, and carries only capstone 5's archive.
function(pellam_program NAME)
  cmake_parse_arguments(P "STATIC" "" "SOURCES;LINK" ${ARGN})
  if(NOT P_STATIC)
    add_executable(${NAME}_program ${P_SOURCES})
    target_link_libraries(${NAME}_program PRIVATE ${P_LINK} pellam_warnings)
    set_target_properties(${NAME}_program PROPERTIES OUTPUT_NAME ${NAME} INSTALL_RPATH "${PELLAM_PROGRAM_RPATH}")
    pellam_install_program(${NAME}_program)
    return()
  endif()
  list(TRANSFORM P_LINK APPEND _static)
  add_library(${NAME}_main OBJECT ${P_SOURCES})
  target_link_libraries(${NAME}_main PRIVATE ${P_LINK} pellam_warnings)
  foreach(_t ${NAME}_program ${NAME}_package)
    add_executable(${_t} $<TARGET_OBJECTS:${NAME}_main>)
    target_link_libraries(${_t} PRIVATE ${P_LINK})
    target_link_options(${_t} PRIVATE -Wl,--as-needed ${PELLAM_PACK_RELOCS})
    if(TARGET pellam_capstone_archs)
      target_sources(${_t} PRIVATE $<TARGET_OBJECTS:pellam_capstone_archs>)
    endif()
    # No library of the project to find: no search path to try first for every other one.
    set_target_properties(${_t} PROPERTIES OUTPUT_NAME ${NAME} SKIP_BUILD_RPATH ON INSTALL_RPATH "")
  endforeach()
  # With every C++ library in archives, the C++ runtime joins them: the loader then maps
  # and relocates only C libraries, with no symbol look-ups into libstdc++ at each start.
  if(PELLAM_CXX_ARCHIVES AND NOT PELLAM_SANITIZE)
    target_link_options(${NAME}_program PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  set_target_properties(${NAME}_package PROPERTIES PELLAM_SYSTEM_SHARED ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/package/bin)
  pellam_install_program(${NAME}_package)
endfunction()

# pellam_install_program(TARGET): a program into bin.
function(pellam_install_program TARGET)
  set_property(GLOBAL APPEND PROPERTY PELLAM_INSTALLED_TARGETS ${TARGET})
  install(TARGETS ${TARGET} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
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
