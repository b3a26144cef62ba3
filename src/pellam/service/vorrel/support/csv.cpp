#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/text_input.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace pellam::support::csv {

namespace {

void append_row(std::string& out, const std::vector<std::string>& cells) {
  // A row of one empty cell is written as "" so that it does not read back as a blank line.
  if (cells.size() == 1 && cells[0].empty()) {
    out += "\"\"\r\n";
    return;
  }
  bool first = true;
  for (const std::string& cell : cells) {
    if (!first) out += ',';
    first = false;
    if (is_utf8(cell))
      append_cell(out, cell);
    else
      append_cell(out, utf8_backslashreplace(cell));
  }
  out += "\r\n";
}

}  // namespace

std::string format_row(const std::vector<std::string>& cells) {
  std::string out;
  append_row(out, cells);
  return out;
}

void Writer::write_row(const std::vector<std::string>& cells) {
  std::string row;
  append_row(row, cells);
  out_.write(row);
}

Reader::Reader(std::istream& in, std::string source_name)
    : in_(in), source_(source_name.empty() ? "<input>" : std::move(source_name)) {}

namespace {

enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted, EatCrnl };

// Reads one physical line (ending after "\n", "\r\n" or a lone "\r"). False at end of input.
bool next_line(std::streambuf* sb, std::string& line) {
  line.clear();
  using traits = std::streambuf::traits_type;
  for (;;) {
    int ch = sb->sbumpc();
    if (ch == traits::eof()) return !line.empty();
    char c = traits::to_char_type(ch);
    line += c;
    if (c == '\n') return true;
    if (c == '\r') {
      if (sb->sgetc() == '\n') {
        sb->sbumpc();
        line += '\n';
      }
      return true;
    }
  }
}

}  // namespace

bool Reader::read_row(std::vector<std::string>& row) {
  row.clear();
  std::string field;
  bool field_started = false;  // the field holds data (possibly empty quoted data)
  State state = State::StartRecord;
  std::string line;
  std::streambuf* sb = in_.rdbuf();
  if (!sb) return false;

  auto save_field = [&] {
    row.push_back(std::move(field));
    field.clear();
    field_started = false;
  };
  auto fail = [&](const std::string& what) { throw Error(source_ + ":" + std::to_string(line_) + ": " + what); };

  do {
    if (!next_line(sb, line)) {
      // End of input inside a quoted cell: the cell ends there, as with a lenient reader.
      if (state == State::InQuoted || field_started || !field.empty()) {
        save_field();
        return true;
      }
      in_.setstate(std::ios::eofbit);
      return false;
    }
    ++line_;
    // Each character, then an end-of-line event.
    for (size_t i = 0; i <= line.size(); ++i) {
      const bool eol = i == line.size();
      const char c = eol ? '\0' : line[i];
      const bool newline = !eol && (c == '\n' || c == '\r');
      switch (state) {
        case State::StartRecord:
          if (eol) break;
          if (newline) {
            state = State::EatCrnl;
            break;
          }
          state = State::StartField;
          [[fallthrough]];
        case State::StartField:
          if (eol || newline) {
            save_field();
            state = eol ? State::StartRecord : State::EatCrnl;
          } else if (c == '"') {
            field_started = true;
            state = State::InQuoted;
          } else if (c == ',') {
            save_field();
          } else {
            field += c;
            state = State::InField;
          }
          break;
        case State::InField:
          if (eol || newline) {
            save_field();
            state = eol ? State::StartRecord : State::EatCrnl;
          } else if (c == ',') {
            save_field();
            state = State::StartField;
          } else {
            field += c;
          }
          break;
        case State::InQuoted:
          if (eol) break;
          if (c == '"') {
            state = State::QuoteInQuoted;
          } else {
            field += c;
          }
          break;
        case State::QuoteInQuoted:
          if (c == '"' && !eol) {
            field += '"';
            state = State::InQuoted;
          } else if (c == ',' && !eol) {
            save_field();
            state = State::StartField;
          } else if (eol || newline) {
            save_field();
            state = eol ? State::StartRecord : State::EatCrnl;
          } else {
            // Text after a closing quote joins the cell.
            field += c;
            state = State::InField;
          }
          break;
        case State::EatCrnl:
          if (eol) {
            state = State::StartRecord;
          } else if (!newline) {
            fail("new-line character seen in unquoted field");
          }
          break;
      }
    }
  } while (state != State::StartRecord);
  return true;
}

bool BlockReader::more() {
  if (p_ < end_) return true;
  plain_ = false;  // the row's bytes do not stay in one piece
  in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  p_ = buf_.data();
  end_ = p_ + in_.gcount();
  return p_ < end_;
}

void BlockReader::eat_line_end() {
  if (*p_++ == '\r' && more() && *p_ == '\n') ++p_;
}

// The cells below end at ',' (true: another cell follows), at a line end, which they eat,
// or at the end of input (false: the row is complete).

// From the character after the opening quote. Text after the closing quote joins the cell
// as plain text.
bool BlockReader::quoted_cell(std::string& cell) {
  for (;;) {
    if (!more()) return false;
    const char* q = static_cast<const char*>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
    if (q == nullptr) {
      cell.append(p_, end_);
      p_ = end_;
      continue;
    }
    cell.append(p_, q);
    p_ = q + 1;
    if (!more()) return false;
    if (*p_ == '"') {  // a doubled quote inside the cell
      cell += '"';
      ++p_;
    } else if (*p_ == ',') {
      ++p_;
      return true;
    } else if (*p_ == '\r' || *p_ == '\n') {
      eat_line_end();
      return false;
    } else {
      return plain_cell(cell);
    }
  }
}

namespace {
constexpr std::array<bool, 256> CELL_END = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {',', '\r', '\n'}) t[c] = true;
  return t;
}();
}  // namespace

bool BlockReader::plain_cell(std::string& cell) {
  for (;;) {
    if (!more()) return false;
    const char* e = p_;
    for (; e < end_ && !CELL_END[static_cast<unsigned char>(*e)]; ++e)
      if (*e == '"') plain_ = false;
    cell.append(p_, e);
    p_ = e;
    if (e == end_) continue;
    if (*e == ',') {
      ++p_;
      return true;
    }
    row_end_ = e;
    eat_line_end();
    return false;
  }
}

bool BlockReader::read_row(std::vector<std::string>& row) {
  if (!more()) {
    plain_ = false;
    row.clear();
    return false;
  }
  if (*p_ == '\r' || *p_ == '\n') {  // a blank line: a row without cells
    plain_ = false;
    eat_line_end();
    row.clear();
    return true;
  }
  row_begin_ = p_;
  plain_ = true;
  size_t n = 0;
  for (bool next = true; next;) {
    if (n == row.size()) row.emplace_back();
    std::string& cell = row[n++];
    cell.clear();
    if (!more()) break;
    if (*p_ == '"') {
      plain_ = false;
      ++p_;
      next = quoted_cell(cell);
    } else {
      next = plain_cell(cell);
    }
  }
  row.resize(n);
  return true;
}

std::vector<std::vector<std::string>> read_file(const std::string& path) {
  refuse_special_file(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open '" + path + "': " + std::strerror(errno));
  Reader reader(in, path);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  while (reader.read_row(row)) rows.push_back(row);
  if (in.bad()) throw Error(path + ":" + std::to_string(reader.line_number()) + ": read error");
  return rows;
}

}  // namespace pellam::support::csv
