#pragma once
#include <string>
#include <vector>

#include "pellam/service/vorrel/nuvret/nuvret.h"

namespace nuvret_test {

using pellam::nuvret::BlockTable;
using pellam::nuvret::Cell;

// One row of a hand-written blocks table; an empty successor text is a missing cell.
struct Row {
  std::string name, from, to, asm_text, ids, src = "";
};

inline BlockTable make_table(const std::vector<Row>& rows) {
  BlockTable t({"s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids", "r.src_location"});
  for (const auto& r : rows) {
    auto opt = [](const std::string& s) { return s.empty() ? Cell{} : Cell{s}; };
    t.add_row({opt(r.name), opt(r.name), opt(r.from), opt(r.to), opt(r.asm_text), opt(r.ids), opt(r.src)});
  }
  return t;
}

inline std::string fixture(const std::string& name) {
  return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/nuvret/" + name;
}

}  // namespace nuvret_test
