#pragma once
// CSV in the "excel" dialect: ',' delimiter, '"' quote, a cell is quoted only when it
// contains ',', '"', '\r' or '\n'; quotes inside are doubled; rows end with "\r\n".
// The writer's rows are UTF-8: UTF-8 passes through untouched, and a cell that is not UTF-8
// (a name, which is bytes) has each byte that is not part of a character written as \xNN.
#include <algorithm>
#include <cstddef>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pellam/service/vorrel/support/sink.h"

namespace pellam::support::csv {

// Malformed input; the message names the source and the line.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether a cell is quoted.
constexpr bool needs_quotes(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }
constexpr bool needs_quotes(std::string_view cell) {
  return std::any_of(cell.begin(), cell.end(), [](char c) { return needs_quotes(c); });
}

// Appends a cell's text as it reads between its quotes, each quote doubled, to a std::string
// or a support::TextBuffer. The text between quotes goes in whole: big outputs write millions
// of cells.
template <class Text>
void append_in_quotes(Text& out, std::string_view cell) {
  for (;;) {
    size_t quote = cell.find('"');
    if (quote == std::string_view::npos) break;
    out.append(cell.substr(0, quote + 1));
    out += '"';
    cell.remove_prefix(quote + 1);
  }
  out += cell;
}

// Appends one cell, quoted when `quoted` (a writer that knows already whether the cell needs
// quotes says so).
template <class Text>
void append_cell(Text& out, std::string_view cell, bool quoted) {
  if (!quoted) {
    out += cell;
    return;
  }
  out += '"';
  append_in_quotes(out, cell);
  out += '"';
}

template <class Text>
void append_cell(Text& out, std::string_view cell) {
  append_cell(out, cell, needs_quotes(cell));
}

// One row as text, including the closing "\r\n".
std::string format_row(const std::vector<std::string>& cells);

class Writer {
 public:
  explicit Writer(Sink& out) : out_(out) {}
  void write_row(const std::vector<std::string>& cells);

 private:
  Sink& out_;
};

// Streaming reader: accepts "\r\n", "\n" and "\r" line ends and quoted multi-line cells.
class Reader {
 public:
  explicit Reader(std::istream& in, std::string source_name = "");
  // Reads the next row; false at the end of input. Blank lines give an empty row.
  // Throws csv::Error naming the source and line on malformed input.
  bool read_row(std::vector<std::string>& row);
  // Number of physical lines consumed so far.
  size_t line_number() const { return line_; }

 private:
  std::istream& in_;
  std::string source_;
  size_t line_ = 0;
};

// The same rows as Reader, read in large blocks for files of millions of rows: runs of plain
// text are copied at once and the row's strings are reused from row to row. Keeps no line
// count.
class BlockReader {
 public:
  // `block`: bytes read at a time.
  explicit BlockReader(std::istream& in, size_t block = size_t{1} << 20) : in_(in), buf_(block) {}
  // Reads the next row into `row`, reusing its strings; false at the end of input.
  bool read_row(std::vector<std::string>& row);
  // The bytes of the row read last, without its line end, when no quote was among them and
  // they lay in one block: its cells are the text between its commas, and none of them needs
  // quotes, so a writer writes them as these same bytes. nullopt otherwise (a blank line, the
  // last row without a line end); valid until the next read.
  std::optional<std::string_view> plain_row() const {
    return plain_ ? std::optional<std::string_view>(std::in_place, row_begin_, row_end_) : std::nullopt;
  }

 private:
  bool more();
  void eat_line_end();
  bool quoted_cell(std::string& cell);
  bool plain_cell(std::string& cell);

  std::istream& in_;
  std::vector<char> buf_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  // The row read last, while plain_ holds.
  const char* row_begin_ = nullptr;
  const char* row_end_ = nullptr;
  bool plain_ = false;
};

// Every row of a file. Throws csv::Error (also when the file cannot be opened).
std::vector<std::vector<std::string>> read_file(const std::string& path);

}  // namespace pellam::support::csv
