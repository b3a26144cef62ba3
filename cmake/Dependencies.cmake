find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
pkg_check_modules(CAPSTONE REQUIRED IMPORTED_TARGET capstone>=5.0)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

# What a static twin links for a library Debian 12 ships (SHARED, its imported target) or the
# archive's stand-in (ARCHIVE): the installed programs take the shared library, so that they
# get Debian 12's security updates, the build tree's take the archive. The linked program's
# property PELLAM_SYSTEM_SHARED chooses (pellam_program STATIC).
function(pellam_shared_or_archive VAR SHARED ARCHIVE)
  set(${VAR} "$<IF:$<BOOL:$<TARGET_PROPERTY:PELLAM_SYSTEM_SHARED>>,${SHARED},${ARCHIVE}>" PARENT_SCOPE)
endfunction()

# Archives of system libraries that statically linked programs take in place of the shared
# objects (PELLAM_STATIC_ARCHIVE_<target as C identifier>: the archive and the libraries it
# needs), where the -dev packages ship them all. zlib and bzip2 stay shared: Debian's policy
# forbids embedded copies of them; so does zstd, which every Debian system holds.
foreach(_pair "PkgConfig::CAPSTONE=libcapstone.a" "PkgConfig::PCRE2=libpcre2-8.a" "PkgConfig::XXHASH=libxxhash.a"
              "PkgConfig::PUGIXML=libpugixml.a" "PkgConfig::INIH=libinih.a"
              "PkgConfig::LIBDW=libdw.a,libelf.a,liblzma.a,libbz2.so,libz.so"
              "PkgConfig::LIBELF=libelf.a,libz.so")
  string(REPLACE "=" ";" _pair "${_pair}")
  list(GET _pair 0 _target)
  list(GET _pair 1 _archives)
  string(MAKE_C_IDENTIFIER "${_target}" _id)
  string(REPLACE "," ";" _archives "${_archives}")
  set(_found "")
  foreach(_archive IN LISTS _archives)
    string(MAKE_C_IDENTIFIER "${_archive}" _aid)
    find_library(PELLAM_ARCHIVE_${_aid} NAMES ${_archive})
    mark_as_advanced(PELLAM_ARCHIVE_${_aid})
    if(NOT PELLAM_ARCHIVE_${_aid})
      set(_found "")
      break()
    endif()
    list(APPEND _found ${PELLAM_ARCHIVE_${_aid}})
  endforeach()
  set(PELLAM_STATIC_ARCHIVE_${_id} "${_found}")
  # capstone 5, which Debian 12 lacks, stays an archive in every static link.
  if(_found AND NOT _target STREQUAL "PkgConfig::CAPSTONE")
    add_library(pellam_archive_${_id} INTERFACE)
    target_link_libraries(pellam_archive_${_id} INTERFACE ${_found})
    pellam_shared_or_archive(PELLAM_STATIC_ARCHIVE_${_id} ${_target} pellam_archive_${_id})
  endif()
endforeach()
# A program taking capstone's archive names its AArch64 aliases through support/capstone.cpp's
# table in place of capstone's scan of every instruction name (see __wrap_AArch64_map_insn).
if(PELLAM_STATIC_ARCHIVE_PkgConfig__CAPSTONE)
  list(APPEND PELLAM_STATIC_ARCHIVE_PkgConfig__CAPSTONE "-Wl,--wrap=AArch64_map_insn")
  # Such a program takes only the architectures the project opens (cmake/capstone_archs.c).
  add_library(pellam_capstone_archs OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/capstone_archs.c)
  target_link_libraries(pellam_capstone_archs PRIVATE PkgConfig::CAPSTONE)
endif()
# spdlog and fmt ship no archives: their sources (the headers' compiled parts) make one.
add_library(pellam_spdlog_fmt STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/spdlog_fmt.cpp)
target_include_directories(pellam_spdlog_fmt PRIVATE $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(pellam_spdlog_fmt PRIVATE $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>)
pellam_shared_or_archive(PELLAM_STATIC_ARCHIVE_spdlog__spdlog spdlog::spdlog pellam_spdlog_fmt)
pellam_shared_or_archive(PELLAM_STATIC_ARCHIVE_fmt__fmt fmt::fmt pellam_spdlog_fmt)
# Whether the C++ libraries that statically linked programs take are all archives (pugixml
# is the one from the system): only then can the C++ runtime be one too, else a shared
# library would bring in a second copy of it.
set(PELLAM_CXX_ARCHIVES OFF)
if(PELLAM_STATIC_ARCHIVE_PkgConfig__PUGIXML)
  set(PELLAM_CXX_ARCHIVES ON)
endif()
# Packed relative relocations: the loader reads a few pages of them instead of megabytes.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" PELLAM_HAVE_PACK_RELOCS)
set(PELLAM_PACK_RELOCS "")
if(PELLAM_HAVE_PACK_RELOCS)
  set(PELLAM_PACK_RELOCS "-Wl,-z,pack-relative-relocs")
endif()
# Every program is a position-independent executable (-pie from POSITION_INDEPENDENT_CODE),
# its own code and data at a random address like the libraries', as Debian's hardening asks.
include(CheckPIESupported)
check_pie_supported()
find_package(rapidfuzz QUIET)

# Debian's interpreter unless the configure step names another (any Python 3 from 3.11).
if(NOT Python_EXECUTABLE)
  set(Python_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 CONFIG REQUIRED)
include(GoogleTest)
