// Target dumps to tasks file, per-process map files and referenced binaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/sorvil/sorvil.h"
#include "pellam/service/vorrel/support/process.h"

namespace fs = std::filesystem;
using namespace pellam::sorvil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

const std::string kFixtures = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/sorvil";

// Adds file creation to the shared temporary directory. file() makes the missing parent
// directories too, so a name such as "elfs/app" also builds the directory that holds it.
struct TempDir : pellam::test::TempDir {
  TempDir() : pellam::test::TempDir("sorvil-test") {}
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    // Binary mode writes the bytes as given, which the tests with "\r\n" lines rely on. The
    // unnamed stream is destroyed at the end of the statement, so the content is flushed and
    // closed before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};
using pellam::test::CapturedLog;
using pellam::test::read_file;

// Lists what lies below root, directories included, as relative paths. Directory iteration has no
// fixed order, so the sort is what lets the result be compared with a fixed list.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Ends with its own newline, so rows can be appended directly and a map file without rows equals
// this text exactly.
const char* kMapHeader =
    "magic___________|address_range_____________________|offset__________|perms|dev_|inode_______|pathname___\n";

}  // namespace

// End-to-end run over the fixture dumps: the written files, the returned maps, the log and the ELF
// registry are checked in turn, then the output directory is read back and compared with what the
// run returned.
TEST(Driver, DumpsGiveMapFilesTasksFileAndReferencedBinaries) {
  TempDir t;
  fs::create_directories(t.path + "/out");
  for (std::string elf : {"procnto-smp-instr", "app", "libc.so.6", "libfoo.so.1", "libempty.so.symmap", "dupd"})
    t.file("elfs/" + elf,
           "\x7f"
           "ELF");
  // The first ELF directory does not exist, so the run also shows that a missing search directory
  // does not stop the lookup in the next one.
  CapturedLog log;
  ProcessResult r = process(kFixtures + "/target_qnx_tasks.txt", kFixtures + "/target_processes.pmap.txt",
                            kFixtures + "/target_processes.mappings.txt", {t.path + "/none", t.path + "/elfs"},
                            t.path + "/out", log.logger);

  // Only the output directory gained files; the hostile magic wrote nothing anywhere.
  EXPECT_THAT(tree(t.path + "/out"), ElementsAre("task_maps_0x00ff00ff.txt", "task_maps_0x00ff0100.txt",
                                                 "task_maps_0xffff8000a1b2c3d4.txt", "tasks.txt"));
  // Four output files, the out directory, six ELF files and the elfs directory, 12 entries in all.
  // A file written elsewhere below the temporary directory would raise the count.
  EXPECT_EQ(tree(t.path).size(), 4u + 1u + 6u + 1u);

  // state, uid, tty, flags and cpu are literal words in the rows, filling columns the task dump
  // has no value for. The magic appears without 0x, and spaceid has 0x and four upper-case hex
  // digits.
  EXPECT_EQ(read_file(t.path + "/out/tasks.txt"),
            "magic|command|state|uid|pid|spaceid|tty|flags|cpu\n"
            "ffff8000a1b2c3d4|procnto-smp-instr|state|uid|1|0x001F|tty|flags|cpu\n"
            "00ff00ff|app|state|uid|4100|0x0022|tty|flags|cpu\n"
            "00ff0100|app|state|uid|4101|0x0023|tty|flags|cpu\n");
  // The second address is the last byte of the range, not the one after it: a mapping from
  // 0x08048000 up to 0x0804A000 ends in 08049FFF. The debug line for pid 4100 counts 8 map
  // entries, but 7 rows are written, as the one with an empty range is left out.
  EXPECT_EQ(
      read_file(t.path + "/out/task_maps_0x00ff00ff.txt"),
      std::string(kMapHeader) +
          "00ff00ff|0000000008048000--0000000008049FFF|0000000000000000|r-xp |0001|          31|/usr/bin/app\n"
          "00ff00ff|000000000804A000--000000000804AFFF|0000000000002000|rw-p |0001|          31|/usr/bin/app\n"
          "00ff00ff|0000000078000000--000000007807FFFF|0000000000000000|r-xp |0001|         119|/usr/lib/libc.so.6\n"
          "00ff00ff|0000000078080000--0000000078083FFF|0000000000080000|rw-p |0001|         119|/usr/lib/libc.so.6\n"
          "00ff00ff|0000000079100000--0000000079100FFF|0000000000000000|r--p |0002|         121|/data/cal,v2.bin\n"
          "00ff00ff|0000000079200000--0000000079200FFF|0000000000000000|---p |0002|           0|/dev/null\n"
          "00ff00ff|0000000079400000--0000000079400FFF|0000000000000000|rwxp |0002|         123|{anon}\n");
  EXPECT_EQ(
      read_file(t.path + "/out/task_maps_0x00ff0100.txt"),
      std::string(kMapHeader) +
          "00ff0100|0000000008048000--0000000008049FFF|0000000000000000|r-xp |0001|          31|/usr/bin/app\n"
          "00ff0100|0000000078000000--000000007807FFFF|0000000000000000|r-xp |0001|         119|/usr/lib/libc.so.6\n"
          "00ff0100|0000000078080000--0000000078083FFF|0000000000080000|rw-p |0001|         119|/usr/lib/libc.so.6\n"
          "00ff0100|000000007A000000--000000007A007FFF|0000000000000000|r-xp |0001|         128|/usr/lib/libfoo.so\n"
          "00ff0100|000000007A008000--000000007A008FFF|0000000000008000|rw-p |0001|         128|/usr/lib/libfoo.so\n");
  EXPECT_EQ(read_file(t.path + "/out/task_maps_0xffff8000a1b2c3d4.txt"),
            std::string(kMapHeader) +
                "ffff8000a1b2c3d4|FFFF800000000000--FFFF8000000FFFFF|0000000000000000|r-xp |0001|          42|"
                "/proc/boot/procnto-smp-instr\n");

  // Here the keys are the files of the processes themselves, not the libraries they map. Two
  // processes running app give one key with two magics.
  EXPECT_EQ(r.file_magic_map, (std::map<std::string, std::set<std::string>>{
                                  {"app", {"00ff00ff", "00ff0100"}}, {"procnto-smp-instr", {"ffff8000a1b2c3d4"}}}));
  // The second process of magic 00ff00ff (dupd) is in no output: its magic names another's map.
  EXPECT_EQ(r.referenced_binaries,
            (std::set<std::string>{"/proc/boot/procnto-smp-instr", "/usr/bin/app", "/usr/lib/libc.so.6",
                                   "/usr/lib/libempty.so", "/data/cal,v2.bin", "/usr/lib/libfoo.so"}));

  // The order is part of the expectation: the rejected magic comes first, then the shared magic,
  // the two unusable entries and last the missing ELF.
  auto warnings = log.lines("warning");
  EXPECT_THAT(warnings[0], HasSubstr("magic '/../../evil' is not hexadecimal"));
  EXPECT_THAT(warnings[1], HasSubstr("duplicate magic 00ff00ff: pid 4103 (/usr/sbin/dupd) shares it with pid 4100"));
  EXPECT_THAT(warnings[2], HasSubstr("a field contains '|'"));
  EXPECT_THAT(warnings[3], HasSubstr("empty range"));
  // Mapped twice, reported once; names without a candidate are not reported.
  EXPECT_EQ(warnings[4], "elf not found: libfoo.so. did you mean: libfoo.so.1");
  EXPECT_EQ(warnings.size(), 5u);

  auto debug = log.lines("debug");
  // The indented lines are the address ranges of the process in hex. 0x30000000 - 0x30000000 shows
  // that an empty range standing alone is still reported.
  EXPECT_THAT(debug, ElementsAre("pid: 1. magic: ffff8000a1b2c3d4. file: procnto-smp-instr. pmap_entries: 1",
                                 "pid: 4100. magic: 00ff00ff. file: app. pmap_entries: 8", "  0x10000000 - 0x10002000",
                                 "  0x20000000 - 0x20010000", "pid: 4101. magic: 00ff0100. file: app. pmap_entries: 5",
                                 "  0x20000000 - 0x20010000", "  0x30000000 - 0x30000000"));
  // The registry of the run: libfoo.so with its candidate; dupd's ELF was never looked up.
  std::vector<std::string> missing;
  // Contains is used instead of an exact list because the registry also records missing names for
  // which it has no suggestion, and those produce no warning.
  for (const auto& [name, suggestion] : missing_elfs().missing()) missing.push_back(name);
  EXPECT_THAT(missing, ::testing::Contains("libfoo.so"));
  EXPECT_THAT(missing, ::testing::Not(::testing::Contains("dupd")));

  // Reading the written directory back.
  ProcessResult back = parse_mmaps(t.path + "/out", log.logger);
  // Read back from the map files, the keys are the base names of the mapped paths, so libraries
  // and data files now appear beside the executables. This differs from the map returned by
  // process().
  EXPECT_EQ(back.file_magic_map,
            (std::map<std::string, std::set<std::string>>{{"app", {"00ff00ff", "00ff0100"}},
                                                          {"cal,v2.bin", {"00ff00ff"}},
                                                          {"libc.so.6", {"00ff00ff", "00ff0100"}},
                                                          {"libfoo.so", {"00ff0100"}},
                                                          {"procnto-smp-instr", {"ffff8000a1b2c3d4"}}}));
  // libempty.so is gone from the set: its empty range got no row, so the written files do not name
  // it. /dev/null and {anon} do have rows, but the reader passes over them.
  EXPECT_EQ(back.referenced_binaries,
            (std::set<std::string>{"/proc/boot/procnto-smp-instr", "/usr/bin/app", "/usr/lib/libc.so.6",
                                   "/data/cal,v2.bin", "/usr/lib/libfoo.so"}));
}

// A process without map entries still gets a map file, holding the header alone. The run also has
// to work with no ELF directories and a null logger.
TEST(Driver, OneTaskWithEmptyDumps) {
  TempDir t;
  fs::create_directories(t.path + "/out");
  std::string tasks = t.file("tasks", "h|h|h|h|h\nbeef|7.|0|1.|sh\n");
  std::string empty = t.file("empty", "");
  ProcessResult r = process(tasks, empty, empty, {}, t.path + "/out", nullptr);
  EXPECT_EQ(read_file(t.path + "/out/tasks.txt"),
            "magic|command|state|uid|pid|spaceid|tty|flags|cpu\nbeef|sh|state|uid|7|0x0000|tty|flags|cpu\n");
  EXPECT_EQ(read_file(t.path + "/out/task_maps_0xbeef.txt"), kMapHeader);
  EXPECT_EQ(r.file_magic_map, (std::map<std::string, std::set<std::string>>{{"sh", {"beef"}}}));
  EXPECT_THAT(r.referenced_binaries, IsEmpty());
}

struct FailureCase {
  std::string tasks, pmap, mappings;
  std::string message;
  std::string file;  // "tasks", "pmap" or "mappings"
  size_t line;
};

// Each case breaks one dump. The error must carry the message, the file and the line, and the
// output directory must stay empty even when the dumps read earlier were good.
TEST(Driver, MalformedInputRaisesWithFileAndLineAndWritesNothing) {
  const std::string ok_tasks = "m|p|s|t|n\nab|1.|0|1.|/bin/a\n";
  std::vector<FailureCase> cases = {
      {"m|p|s|t\n", "", "", "invalid tasks line: m|p|s|t", "tasks", 1},
      {"m|p|s|t|n\nab|1.|0|1.|/bin/a|b\n", "", "", "invalid tasks line: ab|1.|0|1.|/bin/a|b", "tasks", 2},
      {"m|p|s|t|n\nab|42.|0|1.|/a\ncd|42.|0|1.|/b\n", "", "", "Duplicate PID: 42", "tasks", 3},
      {ok_tasks, "0,1,0,5,f,1,2,0,0,0,1,1,/x\n", "", "unknown pid: -1", "pmap", 1},
      {ok_tasks, "PID:9\n0,1,0,5,f,1,2,0,0,0,1,1,/x\n", "", "unknown pid: 9", "pmap", 2},
      {ok_tasks, "PID:1\n0,1,0,5,f,1,2,0,0,0,1,/x\n", "", "invalid tokens. pid: 1. tokens: 0,1,0,5,f,1,2,0,0,0,1,/x",
       "pmap", 2},
      {ok_tasks, "vaddr,size,flags\n", "", "invalid tokens. pid: -1. tokens: vaddr,size,flags", "pmap", 1},
      {ok_tasks, "", "PID: 1\n\n1,2,3\n", "invalid tokens. pid: 1. tokens: 1,2,3", "mappings", 3},
  };
  for (const auto& c : cases) {
    // A new directory and log for each case keep the checks for an empty output directory and a
    // single error line independent of the cases before.
    TempDir t;
    fs::create_directories(t.path + "/out");
    std::map<std::string, std::string> files{{"tasks", t.file("tasks", c.tasks)},
                                             {"pmap", t.file("pmap", c.pmap)},
                                             {"mappings", t.file("mappings", c.mappings)}};
    CapturedLog log;
    try {
      process(files["tasks"], files["pmap"], files["mappings"], {}, t.path + "/out", log.logger);
      // ADD_FAILURE records the missing exception and lets the loop go on, where FAIL would leave
      // the test and skip the remaining cases.
      ADD_FAILURE() << c.message;
    } catch (const DumpError& e) {
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(e.file, files[c.file]);
      EXPECT_EQ(e.line, c.line) << c.message;
      EXPECT_EQ(e.exit_status, 1);
      // what() is the message with "file:line: " in front, while the log line checked below
      // carries the message without the location.
      EXPECT_EQ(std::string(e.what()), files[c.file] + ":" + std::to_string(c.line) + ": " + c.message);
    }
    EXPECT_THAT(log.lines("error"), ElementsAre(c.message));
    EXPECT_TRUE(fs::is_empty(t.path + "/out")) << c.message;
  }
}

TEST(Readers, TaskFieldsAndNumbers) {
  TempDir t;
  // Outer spaces go first, then the trailing stars. So "  a1b2c3**  " gives "a1b2c3", but "a1b2c3
  // *" keeps the space that stood before its star. The pid and thread are decimal with an optional
  // sign and trailing dot, and the sid is hex with or without 0x: 1f and 0x1F are both 31.
  std::string f = t.file("tasks",
                         "magic|pid|sid|thr|name\r\n"
                         "  a1b2c3**  |  17.  | 1f |  2. |  /bin/sh  \r\n"
                         "a1b2c3 *|-3|0x1F|+4|x\n");
  EXPECT_THAT(read_tasks_file(f),
              ElementsAre(TaskEntry{"a1b2c3", 17, 31, 2, "/bin/sh"}, TaskEntry{"a1b2c3 ", -3, 31, 4, "x"}));
  // The first line is taken as the header and gives no task. A file without even a header is
  // accepted as an empty list.
  EXPECT_THAT(read_tasks_file(t.file("header", "a|b|c|d|e\n")), IsEmpty());
  EXPECT_THAT(read_tasks_file(t.file("none", "")), IsEmpty());
  try {
    read_tasks_file(t.file("bad", "h|h|h|h|h\nab|x7|0|1|n\n"));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(t.path + "/bad:2:"));
    EXPECT_THAT(e.what(), HasSubstr("'x7'"));
  }
}

// The reader keeps a current pid, set by each PID line, and appends rows to that process. The
// second PID:12 block therefore extends the first. PID:77 is not in the table, but has no rows and
// so raises no error, and the column header may come again between blocks.
TEST(Readers, MapDumpBlocksAndFields) {
  TempDir t;
  ProcessTable data;
  data.add(std::make_shared<ProcData>(12, 0, "ab", "/bin/sh", "sh"));
  std::string pmap = t.file("pmap",
                            "vaddr,size,flags,prot,maxprot,dev,ino,offset,rsv,guardsize,refcnt,mapcnt,path\n"
                            "   PID:12   \r\n"
                            " 10, 20 ,0,5,f,1,2,0,0,0,1,1, /bin/sh \n"
                            "PID:77\n\nvaddr,size,flags,prot,maxprot,dev,ino,offset,rsv,guardsize,refcnt,mapcnt,path\n"
                            "PID:12\n30,1,0,5,f,1,2,0,0,0,1,1,/lib/a,b,c.so\n");
  parse_pmap(data, pmap);
  // p points at the stored process, so the mappings parsed further down show up through it without
  // a second lookup.
  const ProcData* p = data.find(12);
  ASSERT_EQ(p->pmap_entries.size(), 2u);
  EXPECT_EQ(p->pmap_entries[0], (PMapEntry{"10", "20", "0", "5", "f", "1", "2", "0", "0", "0", "1", "1", "/bin/sh"}));
  EXPECT_EQ(p->pmap_entries[1].path, "/lib/a,b,c.so");  // a path may hold commas
  // The range comes from the eighth and tenth fields: start 0x100 and size 0x10 give {0x100,
  // 0x110}. Their leading spaces are kept in the fields but do not disturb the number parsing.
  std::string mappings = t.file("mappings", "PID:12\n1, 2,3,4,5,6,7, 0x100,9, 0x10,11,12,13,14,/obj\n");
  parse_mappings(data, mappings);
  ASSERT_EQ(p->mappings.size(), 1u);
  EXPECT_EQ(p->mappings[0].ri_flags, " 2");  // mappings fields keep their spaces
  EXPECT_EQ(p->mappings[0].object_name, "/obj");
  EXPECT_THAT(get_mapped_address_ranges(p->mappings), ElementsAre(AddressRange{0x100, 0x110}));
}

TEST(Ranges, SortMergeAndLookup) {
  using R = std::vector<AddressRange>;
  struct Case {
    R in, merged;
  };
  // The end of a range is exclusive. {16,32} and {32,48} touch and join, while {33,48} leaves
  // address 32 uncovered and stays apart. With equal starts the longer range wins in either order,
  // so a merge must keep the larger end. An empty range vanishes into one it touches, but survives
  // alone.
  std::vector<Case> cases = {
      {{}, {}},
      {{{16, 32}}, {{16, 32}}},
      {{{16, 32}, {32, 48}}, {{16, 48}}},
      {{{16, 32}, {33, 48}}, {{16, 32}, {33, 48}}},
      {{{16, 80}, {32, 48}}, {{16, 80}}},
      {{{16, 24}, {16, 40}}, {{16, 40}}},
      {{{16, 40}, {16, 24}}, {{16, 40}}},
      {{{48, 64}, {16, 32}}, {{16, 32}, {48, 64}}},
      {{{16, 32}, {32, 32}}, {{16, 32}}},
      {{{32, 32}}, {{32, 32}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_address_ranges(c.in), c.merged);
  // Sorting compares the start alone: {5,9} stays ahead of {5,6} because it came first.
  EXPECT_EQ(sort_address_ranges({{5, 9}, {1, 2}, {5, 6}}), (R{{1, 2}, {5, 9}, {5, 6}}));  // stable
  R merged{{16, 32}, {48, 64}};
  EXPECT_TRUE(is_address_in_address_ranges(16, merged));
  EXPECT_FALSE(is_address_in_address_ranges(32, merged));
  EXPECT_FALSE(is_address_in_address_ranges(8, merged));
  EXPECT_TRUE(is_address_in_address_ranges(63, merged));
  // 20 lies in the second range but is not found, because the lookup relies on ranges ordered by
  // start. Sort or merge a list before passing it in.
  EXPECT_FALSE(is_address_in_address_ranges(20, R{{48, 64}, {16, 32}}));
}

TEST(Ranges, ProcessRangesFromItsOwnExecutable) {
  ProcessTable data;
  auto p = std::make_shared<ProcData>(5, 0, "ab", "/bin/sh", "sh");
  // Address, size and path are what these tests vary; the other fields are fixed fillers.
  auto entry = [](std::string vaddr, std::string size, std::string path) {
    return PMapEntry{vaddr, size, "0", "5", "f", "1", "2", "0", "0", "0", "1", "1", path};
  };
  // Entries are chosen by whether the path ends in the process's file name, here "sh". That takes
  // /usr/bin/zsh as well and leaves out /bin/sh.bak. Addresses and sizes are hex with or without
  // 0x.
  p->pmap_entries = {entry("100", "10", "/bin/sh"), entry("0x200", "10", "/usr/bin/zsh"),
                     entry("300", "10", "/bin/sh.bak"), entry("110", "10", "/bin/sh")};
  data.add(p);
  data.add(std::make_shared<ProcData>(6, 0, "cd", "x", "x"));
  // The ranges come back in entry order and unmerged: 0x110-0x120 is last although it continues
  // the first one.
  EXPECT_EQ(get_pid_address_ranges(5, data),
            (std::vector<AddressRange>{{0x100, 0x110}, {0x200, 0x210}, {0x110, 0x120}}));
  CapturedLog log;
  // These functions take no logger argument and write to the one set here, so it must be set
  // before the call whose warning is checked.
  set_logger(log.logger);
  EXPECT_THAT(get_pid_address_ranges(9, data), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre("warning|pid not in data: 9"));
  parse_address_ranges(data);
  // parse_address_ranges stores the sorted and merged form in the process: 0x100-0x110 and
  // 0x110-0x120 become one range.
  EXPECT_EQ(p->address_ranges, (std::vector<AddressRange>{{0x100, 0x120}, {0x200, 0x210}}));
  EXPECT_THAT(data.find(6)->address_ranges, IsEmpty());
}

TEST(MapFiles, RowsPermsAndPathTest) {
  struct ProtCase {
    std::string prot, perms;
  };
  // Bit 1 is read, 2 is write and 4 is execute, so 6 gives "-wx". 8 sets none of the three and
  // gives "---". The trailing "p " is there in each case, its space filling the five-character
  // column.
  for (auto& c :
       std::vector<ProtCase>{{"7", "rwxp "}, {"0", "---p "}, {"6", "-wxp "}, {"8", "---p "}, {"0x1", "r--p "}})
    EXPECT_EQ(get_prot_str(c.prot), c.perms) << c.prot;
  PMapEntry e{"1000", "2000", "0", "5", "f", "1", "1f", "0", "0", "0", "1", "1", "/usr/lib/libc.so"};
  // The last byte is 0x1000 + 0x2000 - 1 = 0x2FFF. The inode is read as hex and printed in
  // decimal, 1f becoming 31 padded to 12 characters, and the device is padded with zeros to four
  // digits.
  EXPECT_EQ(format_map_row("1a2b", e),
            "1a2b|0000000000001000--0000000000002FFF|0000000000000000|r-xp |0001|          31|/usr/lib/libc.so");
  e.dev = "12345";
  e.ino = "FFFFFFFFFFFF";
  EXPECT_THAT(*format_map_row("1a2b", e), HasSubstr("|12345|281474976710655|"));  // wider than the column
  CapturedLog log;
  set_logger(log.logger);
  e.size = "0";  // an empty range has no last byte
  EXPECT_EQ(format_map_row("1a2b", e), std::nullopt);
  // At address 0 with size 0, computing start + size - 1 would wrap around to the highest address,
  // so the empty range has to be caught before the subtraction.
  e.vaddr = "0";
  EXPECT_EQ(format_map_row("1a2b", e), std::nullopt);
  e.size = "-10";
  EXPECT_EQ(format_map_row("1a2b", e), std::nullopt);
  EXPECT_EQ(log.lines("warning").size(), 3u);
  for (std::string bad : {"", "*x", "{x}", "/dev/null"}) EXPECT_FALSE(is_valid_tasks_map_path_entry(bad)) << bad;
  // A path that merely begins with the letters of /dev is an ordinary file and passes.
  EXPECT_TRUE(is_valid_tasks_map_path_entry("/devices/x"));
  EXPECT_TRUE(is_valid_magic("00fFaA19"));
  // A valid magic is hex digits alone, in either case and without 0x. It becomes part of the map
  // file's name, so separators and dots must not get through.
  for (std::string bad : {"", "0x1f", "../x", "1f/..", "ab|c"}) EXPECT_FALSE(is_valid_magic(bad)) << bad;
}

TEST(MapFiles, PresenceCheckAndSuggestions) {
  TempDir t;
  t.file("a/libfoo.so.1", "");
  t.file("a/libbar.so.symmap", "");
  t.file("b/app", "");
  t.file("b/libc.so.6", "");
  t.file("b/sub/inner.so", "");
  // The search covers the files directly inside the listed directories. b/sub/inner.so is
  // therefore not found, and the directory that does not exist is passed over.
  ElfRegistry reg({t.path + "/a", t.path + "/missing", t.path + "/b"});
  for (std::string p : {"/usr/lib/libc.so.6", "/usr/lib/libfoo.so", "/bin/app.elf", "/usr/lib/libbar.so", "/dev/null",
                        "/usr/lib/libfoo.so", "/x/inner.so"})
    reg.check_elf_exists(p);
  using Missing = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Missing names appear once, in the order first checked. A suggestion may be longer than the
  // name, as libfoo.so.1 for libfoo.so, or shorter, as app for app.elf. A .symmap file neither
  // counts as the ELF nor is suggested.
  EXPECT_EQ(reg.missing(), (Missing{{"libfoo.so", "libfoo.so.1"},
                                    {"app.elf", "app"},
                                    {"libbar.so", std::nullopt},
                                    {"null", std::nullopt},
                                    {"inner.so", std::nullopt}}));
}

TEST(MapFiles, ReaderNamesAndContents) {
  TempDir t;
  std::string header(kMapHeader);
  auto row = [](std::string path) { return "m|0--1|0|r--p |0001|           1|" + path + "\n"; };
  // The padded path is trimmed and then equals the next row's, so the two count as one. The empty,
  // starred, braced and /dev/null rows give nothing, while /devices/x is kept.
  t.file("d/task_maps_0x1A2b.txt", header + row(" /usr/lib/libc.so.6 ") + row("/usr/lib/libc.so.6") + row("") +
                                       row("*x") + row("{x}") + row("/dev/null") + row("/devices/x"));
  // Text after .txt does not exclude a file, and a path with backslashes still yields the base
  // name app.
  t.file("d/task_maps_0xff.txt.bak", header + row("C:\\tgt\\bin\\app") + row("/usr/lib/libc.so.6"));
  // Skipped because no hex digits follow 0x. The next file is skipped because the prefix is
  // matched with its case.
  t.file("d/task_maps_0x.txt", header + row("/skipped/a"));
  t.file("d/TASK_MAPS_0xab.txt", header + row("/skipped/b"));
  t.file("d/task_maps_0xcd.txt/ignored", "");  // a directory: not read
  t.file("d/task_maps_0xee.txt", "");
  ProcessResult r = parse_mmaps(t.path + "/d", nullptr);
  EXPECT_EQ(r.file_magic_map, (std::map<std::string, std::set<std::string>>{
                                  {"libc.so.6", {"1A2b", "ff"}}, {"x", {"1A2b"}}, {"app", {"ff"}}}));
  EXPECT_EQ(r.referenced_binaries, (std::set<std::string>{"/usr/lib/libc.so.6", "/devices/x", "C:\\tgt\\bin\\app"}));
  // A directory that does not exist gives an empty result instead of an exception.
  EXPECT_EQ(parse_mmaps(t.path + "/missing", nullptr), ProcessResult{});

  t.file("e/task_maps_0x01.txt", header + row("/a|b"));
  CapturedLog log;
  try {
    parse_mmaps(t.path + "/e", log.logger);
    FAIL();
  } catch (const DumpError& e) {
    EXPECT_EQ(e.message, "invalid task_maps line: m|0--1|0|r--p |0001|           1|/a|b");
    EXPECT_EQ(e.line, 2u);
  }
  EXPECT_THAT(log.lines("error"), ElementsAre("invalid task_maps line: m|0--1|0|r--p |0001|           1|/a|b"));
}

// The file name is made from prefix, magic and suffix, so two processes with magic ab would write
// to the same file. The second is reported and skipped, and the map of pid 1 stays as written.
TEST(MapFiles, SameMagicTwiceKeepsTheFirstFile) {
  TempDir t;
  ProcessTable data;
  auto a = std::make_shared<ProcData>(1, 0, "ab", "/bin/a", "a");
  a->pmap_entries.push_back({"10", "10", "0", "5", "f", "1", "2", "0", "0", "0", "1", "1", "/bin/a"});
  data.add(a);
  data.add(std::make_shared<ProcData>(2, 0, "ab", "/bin/b", "b"));
  CapturedLog log;
  set_logger(log.logger);
  ElfRegistry reg(std::vector<std::string>{});
  dump_mmap_files(data, t.path + "/task_maps_0x", ".txt", reg);
  EXPECT_THAT(read_file(t.path + "/task_maps_0xab.txt"), HasSubstr("|/bin/a\n"));
  EXPECT_THAT(log.lines("warning"), ElementsAre(HasSubstr("duplicate magic ab: pid 2 (b) shares it with pid 1")));
  EXPECT_THROW(dump_tasks_file(data, t.path + "/no/such/dir/tasks.txt"), std::exception);
}

// A map entry that cannot be written ends the dump without leaving that process's map file
// half written under its name; the files finished before it stay.
TEST(MapFiles, FailedFileLeavesNothingUnderItsName) {
  TempDir t;
  ProcessTable data;
  auto good = std::make_shared<ProcData>(1, 0, "aa", "/bin/a", "a");
  good->pmap_entries.push_back({"10", "10", "0", "5", "f", "1", "2", "0", "0", "0", "1", "1", "/bin/a"});
  auto bad = std::make_shared<ProcData>(2, 0, "bb", "/bin/b", "b");
  bad->pmap_entries.push_back({"10", "10", "0", "5", "f", "1", "2", "0", "0", "0", "1", "1", "/bin/b"});
  // "zz" is not a hex number, so formatting this row throws. It follows a good entry on purpose:
  // the failure comes after the process already has a row to write.
  bad->pmap_entries.push_back({"zz", "10", "0", "5", "f", "1", "2", "0", "0", "0", "1", "1", "/bin/c"});
  data.add(good);
  data.add(bad);
  CapturedLog log;
  set_logger(log.logger);
  ElfRegistry reg(std::vector<std::string>{});
  EXPECT_THROW(dump_mmap_files(data, t.path + "/task_maps_0x", ".txt", reg), std::invalid_argument);
  EXPECT_THAT(read_file(t.path + "/task_maps_0xaa.txt"), HasSubstr("|/bin/a\n"));
  EXPECT_FALSE(fs::exists(t.path + "/task_maps_0xbb.txt"));
  // Counting the directory entries also catches a partly written file left behind under a
  // temporary name, which the check on the final name would miss.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);
}

TEST(Driver, MissingDumpIsReportedAsMissing) {
  TempDir t;
  std::string tasks = t.file("tasks.txt", "magic|pid|sid|thr|name\nab|1.|0|1.|/bin/a\n");
  std::string empty = t.file("empty.txt", "");
  fs::create_directories(t.path + "/out");
  CapturedLog log;
  // Replaces the tasks, pmap and mappings path in turn. Even when the last dump is the missing
  // one, tasks.txt must not have been written, which the check after the loop covers.
  for (int missing = 0; missing < 3; ++missing) {
    std::vector<std::string> f{tasks, empty, empty};
    f[missing] = t.path + "/none.txt";
    try {
      process(f[0], f[1], f[2], {}, t.path + "/out", log.logger);
      ADD_FAILURE() << "no error for a missing dump " << missing;
    } catch (const DumpFileMissing& e) {
      EXPECT_EQ(e.path, t.path + "/none.txt");
    }
  }
  EXPECT_FALSE(fs::exists(t.path + "/out/tasks.txt"));
}

TEST(Program, ExitStatusesOfTheProgram) {
  TempDir t;
  const std::string program = std::string(PELLAM_BUILD_DIR) + "/bin/sorvil";
  // The program reads fixed file names from its current directory and takes no paths as arguments,
  // so the cases are told apart by the working directory.
  auto run_in = [&](const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    pellam::support::ProcessOptions o;
    o.cwd = dir;
    return pellam::support::run_process(args, o);
  };
  fs::create_directories(t.path + "/good/out");
  fs::create_directories(t.path + "/good/elfs");
  for (std::string name : {"target_qnx_tasks.txt", "target_processes.pmap.txt", "target_processes.mappings.txt"})
    fs::copy_file(kFixtures + "/" + name, t.path + "/good/" + name);
  auto ok = run_in(t.path + "/good", {});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_TRUE(fs::exists(t.path + "/good/out/task_maps_0x00ff0100.txt"));
  // Log lines have the form time | level letter | message. Both streams are joined so that the
  // check does not depend on which one the log goes to.
  EXPECT_THAT(ok.err + ok.out,
              ::testing::ContainsRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\| D \\| pid: 4100\\. "));

  t.file("bad/target_qnx_tasks.txt", "magic|pid|sid|thr|name\nab|1.|0|1.|/bin/a|b\n");
  fs::create_directories(t.path + "/bad/out");
  auto bad = run_in(t.path + "/bad", {});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err + bad.out, HasSubstr("| E | invalid tasks line: ab|1.|0|1.|/bin/a|b"));

  // Statuses are 0 for success and help, 1 for input that cannot be processed and 2 for bad
  // arguments. Help goes to standard output and the usage error to standard error.
  auto help = run_in(t.path, {"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, ::testing::StartsWith("usage: sorvil [-h]\n"));
  auto usage = run_in(t.path, {"--elf-dir", "x"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_THAT(usage.err, HasSubstr("sorvil: error: unrecognized arguments: --elf-dir x"));
}

TEST(Program, RunsOnTheDumpsOfTheCurrentDirectory) {
  TempDir t;
  for (std::string name : {"target_qnx_tasks.txt", "target_processes.pmap.txt", "target_processes.mappings.txt"})
    fs::copy_file(kFixtures + "/" + name, t.path + "/" + name);
  // The current directory belongs to the whole test process, so it is saved here and put back
  // before the results are checked and the temporary directory is removed.
  fs::path cwd = fs::current_path();
  fs::current_path(t.path);
  // Without an out directory run() returns 1 and does not create one. The second call in the same
  // process must then succeed, so a failed run may not leave state behind that spoils the next.
  int missing_out = run({});
  fs::create_directories(t.path + "/out");
  int ok = run({});
  fs::current_path(cwd);
  EXPECT_EQ(missing_out, 1);
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(fs::exists(t.path + "/out/tasks.txt"));
  EXPECT_TRUE(fs::exists(t.path + "/out/task_maps_0x00ff0100.txt"));
}
