#include "pellam/service/vorrel/support/csv.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/support/sink.h"

namespace csv = pellam::support::csv;
using pellam::support::run_process;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Python's csv module is the reference for both directions.
std::string python_writes(const Rows& rows) {
  pellam::support::ProcessOptions opt;
  opt.stdin_data = nlohmann::json(rows).dump();
  auto r = run_process({"/usr/bin/python3", "-c",
                        "import csv, io, json, sys\n"
                        "s = io.StringIO()\n"
                        "csv.writer(s).writerows(json.load(sys.stdin))\n"
                        "sys.stdout.buffer.write(s.getvalue().encode())\n"},
                       opt);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

Rows python_reads(const std::string& text) {
  pellam::support::ProcessOptions opt;
  opt.stdin_data = text;
  auto r = run_process({"/usr/bin/python3", "-c",
                        "import csv, io, json, sys\n"
                        "text = sys.stdin.buffer.read().decode()\n"
                        "print(json.dumps(list(csv.reader(io.StringIO(text, newline='')))))\n"},
                       opt);
  EXPECT_TRUE(r.ok()) << r.err;
  return nlohmann::json::parse(r.out).get<Rows>();
}

Rows our_reads(const std::string& text) {
  std::istringstream in(text);
  csv::Reader reader(in, "t.csv");
  Rows rows;
  std::vector<std::string> row;
  while (reader.read_row(row)) rows.push_back(row);
  return rows;
}

const Rows kAwkwardRows = {
    {"plain", "with,comma", "with \"quote\"", ""},
    {"", ""},
    {""},
    {},
    {"line\nbreak", "carriage\rreturn", "both\r\nends", "\"\""},
    {" leading space", "trailing space ", "tab\there", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"'single'", ";", "a\"b", "\""},
};

}  // namespace

TEST(Csv, WriterMatchesPythonByteForByte) {
  std::string ours;
  for (const auto& row : kAwkwardRows) ours += csv::format_row(row);
  EXPECT_EQ(ours, python_writes(kAwkwardRows));
}

TEST(Csv, WriterThroughSinkEqualsFormatRow) {
  pellam::support::StringSink sink;
  csv::Writer writer(sink);
  std::string expected;
  for (const auto& row : kAwkwardRows) {
    writer.write_row(row);
    expected += csv::format_row(row);
  }
  EXPECT_EQ(sink.data, expected);
}

TEST(Csv, RoundTripThroughFile) {
  auto path = std::filesystem::temp_directory_path() / ("support_csv_" + std::to_string(::getpid()) + ".csv");
  {
    auto sink = pellam::support::open_file_sink(path.string());
    csv::Writer writer(*sink);
    for (const auto& row : kAwkwardRows) writer.write_row(row);
    sink->close();
  }
  Rows back = csv::read_file(path.string());
  std::filesystem::remove(path);
  // A row without cells is written as a blank line and reads back as an empty row.
  EXPECT_EQ(back, kAwkwardRows);
}

const std::vector<std::string> kAwkwardInputs = {
    "a,b,c\r\n1,2,3\r\n",
    "a,b\n1,2\n",                       // bare \n line ends
    "a,b\r1,2\r",                       // bare \r line ends
    "a,b\n\n\nc\n",                     // blank lines
    "\"multi\r\nline\",x\r\nnext\r\n",  // quoted line break kept as is
    "\"q\"\"uote\",\"\"\r\n",           // doubled quotes, empty quoted cell
    "\"ab\"cd,e\n",                     // text after the closing quote joins the cell
    "ab\"cd\"ef,g\n",                   // quotes inside an unquoted cell are data
    "a,b,\n,\n",                        // trailing and lone commas
    "last,row,without,end",             // no final line end
    "\"open,quote\nnever closed",       // end of data inside quotes
    std::string("nul\0byte,x\n", 11),
    "\xc3\xa9,\xe2\x82\xac\r\n",
    "",
    "\n",
    "\"a\"\r\n\"\"\"\"\r\"b\"\"\"\n,\"\"\r\n",  // closing quotes right before each kind of line end
};

TEST(Csv, ReaderMatchesPythonOnAwkwardInput) {
  for (const auto& text : kAwkwardInputs) {
    EXPECT_EQ(our_reads(text), python_reads(text)) << "input: " << nlohmann::json(text).dump();
  }
}

// The block reader gives the streaming reader's rows whatever the block boundaries cut:
// a quote pair, a "\r\n", a cell. Its row strings are reused, so one row vector serves.
TEST(Csv, BlockReaderReadsAsTheReaderDoes) {
  for (const auto& text : kAwkwardInputs) {
    for (size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1} << 20}) {
      std::istringstream in(text);
      csv::BlockReader reader(in, block);
      Rows rows;
      std::vector<std::string> row;
      while (reader.read_row(row)) {
        rows.push_back(row);
        if (auto bytes = reader.plain_row()) {
          EXPECT_EQ(std::string(*bytes) + "\r\n", csv::format_row(row));
        }
      }
      EXPECT_EQ(rows, our_reads(text)) << "block " << block << ", input: " << nlohmann::json(text).dump();
    }
  }
}

// Only a row without quotes, ended by a line end inside the block, is given as its bytes.
TEST(Csv, BlockReaderPlainRows) {
  std::istringstream in("a,b\r\n\"c\",d\r\ne\"f,g\n,\nh,i");
  csv::BlockReader reader(in);
  std::vector<std::string> row;
  std::vector<std::optional<std::string>> plain;
  while (reader.read_row(row)) plain.emplace_back(reader.plain_row());
  EXPECT_EQ(plain, (std::vector<std::optional<std::string>>{"a,b", std::nullopt, std::nullopt, ",", std::nullopt}));
}

TEST(Csv, LineNumberCountsPhysicalLines) {
  std::istringstream in("a\n\"b\nc\"\nd\n");
  csv::Reader reader(in);
  std::vector<std::string> row;
  ASSERT_TRUE(reader.read_row(row));
  EXPECT_EQ(reader.line_number(), 1u);
  ASSERT_TRUE(reader.read_row(row));
  EXPECT_EQ(row, std::vector<std::string>{"b\nc"});
  EXPECT_EQ(reader.line_number(), 3u);
  ASSERT_TRUE(reader.read_row(row));
  EXPECT_EQ(reader.line_number(), 4u);
  EXPECT_FALSE(reader.read_row(row));
}

TEST(Csv, MissingFileErrorNamesThePath) {
  try {
    csv::read_file("/nonexistent/dir/blocks.csv");
    FAIL() << "no error";
  } catch (const csv::Error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/blocks.csv"), std::string::npos) << e.what();
  }
}
