# Seed corpora from the test fixtures: cmake -DSOURCE=... -DFIXTURES=... -DOUT=... -DOBJCOPY=...
# -P make_seeds.cmake. Only small files: the fuzzers mutate them, and big ones slow every run.
# Texts are cut to their lines within TEXT_LIMIT bytes (scripts/fuzz.sh gives the text targets
# inputs of at most that size); binary files over 256 KiB are left out.
set(FX ${SOURCE}/tests/fixtures)
set(TEXT_LIMIT 4000)
file(REMOVE_RECURSE ${OUT})

function(seed TARGET)
  file(MAKE_DIRECTORY ${OUT}/${TARGET})
  foreach(f IN LISTS ARGN)
    file(SIZE ${f} sz)
    if(sz GREATER 262144)
      continue()
    endif()
    string(MD5 tag "${f}")
    get_filename_component(n ${f} NAME)
    file(COPY_FILE ${f} ${OUT}/${TARGET}/${n}.${tag})
  endforeach()
endfunction()

# The text of a file, cut after its last line end within TEXT_LIMIT bytes.
function(read_text f out)
  file(READ ${f} text LIMIT ${TEXT_LIMIT})
  file(SIZE ${f} sz)
  if(sz GREATER TEXT_LIMIT)
    string(FIND "${text}" "\n" last REVERSE)
    if(last GREATER 0)
      math(EXPR keep "${last} + 1")
      string(SUBSTRING "${text}" 0 ${keep} text)
    endif()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# seed_text(TARGET f ...): text files, each cut as read_text cuts it.
function(seed_text TARGET)
  file(MAKE_DIRECTORY ${OUT}/${TARGET})
  foreach(f IN LISTS ARGN)
    string(MD5 tag "${f}")
    get_filename_component(n ${f} NAME)
    read_text(${f} text)
    file(WRITE ${OUT}/${TARGET}/${n}.${tag} "${text}")
  endforeach()
endfunction()

# seed_behind(TARGET SELECTORS s ... FILES f ...): each text file once per selector, the
# selector byte before its text (the target's first byte picks what it reads the rest as).
function(seed_behind TARGET)
  cmake_parse_arguments(S "" "" "SELECTORS;FILES" ${ARGN})
  file(MAKE_DIRECTORY ${OUT}/${TARGET})
  foreach(f IN LISTS S_FILES)
    string(MD5 tag "${f}")
    read_text(${f} text)
    foreach(sel IN LISTS S_SELECTORS)
      file(WRITE ${OUT}/${TARGET}/${tag}.${sel} "${sel}${text}")
    endforeach()
  endforeach()
endfunction()

file(GLOB_RECURSE elfs ${FX}/*.elf ${FX}/*.o ${FX}/*.debug ${FIXTURES}/*.elf)
seed(elf_reader ${elfs})
# Stripped programs too: only the CFG path reads them.
file(GLOB_RECURSE stripped ${FX}/*.stripped)
seed(analysis ${elfs} ${stripped})
seed(dwarf_resolver ${elfs})

# Line programs: each fixture's .debug_line, behind the selector byte (2 = 4-byte
# addresses, little-endian; see line_program_fuzz.cpp).
file(MAKE_DIRECTORY ${OUT}/line_program)
foreach(f IN LISTS elfs)
  string(MD5 tag "${f}")
  set(raw ${OUT}/line_program/raw.${tag})
  execute_process(COMMAND ${OBJCOPY} --dump-section .debug_line=${raw} ${f} ${OUT}/line_program/scratch
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE ${OUT}/line_program/scratch)
  if(rc EQUAL 0 AND EXISTS ${raw})
    file(READ ${raw} hex HEX)
    file(REMOVE ${raw})
    string(LENGTH "${hex}" len)
    if(len GREATER 0 AND len LESS 40000)
      string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "02${hex}")
      # file(WRITE) cannot write raw bytes from hex; configure the bytes through a C escape.
      execute_process(COMMAND printf "${escaped}" OUTPUT_FILE ${OUT}/line_program/${tag})
    endif()
  endif()
  file(REMOVE ${raw})
endforeach()

# Blocks tables: the selector byte '0', '1' or '2' picks Cortex-M, AArch64 or TriCore.
file(GLOB_RECURSE blocks ${FX}/*blocks*.csv)
seed_behind(blocks_csv SELECTORS 0 1 2 FILES ${blocks})

file(GLOB_RECURSE dots ${FX}/*.dot)
seed_text(dot_reader ${dots} ${SOURCE}/fuzz/seeds/dot_reader/bbcfg.dot)
file(GLOB sorvil ${FX}/sorvil/*.txt)
seed_text(sorvil ${sorvil})
file(GLOB options ${SOURCE}/fuzz/seeds/options/*)
seed(options ${options})
file(GLOB caches ${SOURCE}/fuzz/seeds/cache_reader/*)
seed(cache_reader ${caches})

# Linker maps of every format the memory report and the map-file extractor read.
file(GLOB_RECURSE maps ${FX}/*.map)
seed_text(map_file ${maps})

# Listings and call graphs the core writes, behind the selector byte '0' (Cortex-M) or '1'
# (AArch64).
file(GLOB_RECURSE listings ${FX}/*.asm ${FX}/*.callgraph.dot)
seed_behind(listing SELECTORS 0 1 FILES ${listings})

# Trace tables and trace configurations.
file(GLOB traces ${FX}/corlath/*.csv)
file(GLOB_RECURSE configs ${FX}/tresk/*.yaml ${FX}/tresk/*.yml ${SOURCE}/fuzz/seeds/trace_table/*)
seed_text(trace_table ${traces} ${configs})

# Project trees, written as the fuzz target reads them.
file(GLOB trees ${SOURCE}/fuzz/seeds/project_tree/*)
seed(project_tree ${trees})

# Code of real programs with their mapping symbols and tables (fuzz/cfg_seeds.py), and the
# payloads the caches hold for real runs, each behind its decoder's selector byte.
file(GLOB code ${SOURCE}/fuzz/seeds/cfg_engine/*)
seed(cfg_engine ${code})
file(GLOB payloads ${SOURCE}/fuzz/seeds/cache_payload/*)
seed(cache_payload ${payloads})
