/*
 * Checks the container that holds a file's functions and variables, and the symbol records inside
 * it. Address lookups go through a block index that is filled once and then kept, so the tests
 * cover which block wins a shared start, what a later change does, and how eight threads meet the
 * first fill. The rest pins down which fields take part in equality, hashes, keys and unique
 * names.
 */
#include "pellam/service/vorrel/vorrel/model/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace pellam::vorrel;

namespace {
// Gives all three name arguments the same text; a test that needs them to differ builds the
// ELFSymbol itself.
SymbolPtr symbol(std::string name, uint64_t addr, std::string bind = "STB_GLOBAL", std::string file = "",
                 bool rust = false) {
  return std::make_shared<ELFSymbol>(name, name, name, addr, 4, bind, "STT_FUNC", std::string("STV_DEFAULT"), file, "",
                                     false, false, rust);
}
// Each start becomes a 4-byte block without instructions, entered in the block map and as a node
// in both graphs, one keyed by block and the other by address. No edges are added.
SymbolDataPtr record(std::string name, uint64_t addr, std::vector<uint64_t> block_starts) {
  auto r = std::make_shared<CustomElfSymbolData>(symbol(name, addr));
  for (auto s : block_starts) {
    auto b = make_block(s, s + 4, 4, true, {}, name);
    r->blocks.insert_or_assign(s, b);
    r->local_transition_graph.add_node(b);
    r->control_flow_graph.add_node(s);
  }
  return r;
}
}  // namespace

TEST(Model, EmptyContainer) {
  CustomElfData d;
  EXPECT_TRUE(d.get_functions().empty());
  EXPECT_TRUE(d.get_symbols().empty());
  EXPECT_TRUE(d.get_blocks().empty());
  EXPECT_EQ(d.get_block(0x100), nullptr);
  EXPECT_EQ(d.get_function_from_address(0x100), nullptr);
  EXPECT_FALSE(d.statistics.has_value());
}

TEST(Model, BlockIndexAndLookups) {
  auto f = record("f", 0x100, {0x100, 0x104});
  auto g = record("g", 0x200, {0x200});
  auto g_twin = record("g_alias", 0x200, {0x104});  // same block start as one of f's
  auto v = record("v", 0x100, {0x104});
  CustomElfData d({f, g, g_twin}, {v}, {});

  EXPECT_EQ(d.get_symbols().size(), 4u);
  EXPECT_EQ(d.get_symbols().back(), v);
  // 0x104 starts a block in f, g_alias and v; variables come after functions, so v's block is the
  // one left.
  EXPECT_EQ(d.get_block(0x104)->within_symbol, "v");  // the record met last wins
  EXPECT_EQ(d.get_block(0x102), nullptr);             // inside a block, not its start
  EXPECT_EQ(d.get_function_from_address(0x200), g);   // first of two with that address
  EXPECT_EQ(d.get_function_from_address(0x204), nullptr);

  // The index is never refreshed once it holds blocks.
  f->blocks.insert_or_assign(0x108, make_block(0x108, 0x10c, 4, true, {}, "f"));
  // Blocks must therefore be in their records before the first lookup.
  EXPECT_EQ(d.get_block(0x108), nullptr);

  // The getter hands out the container's own graph, so an insertion through it shows in
  // call_graph.
  d.get_callgraph()["f"].insert("g");
  EXPECT_EQ(d.call_graph.find("f")->count("g"), 1u);
}

// Writers look blocks up from several threads while the index may still be unfilled: each
// must see every block, and none may fill it beside another.
TEST(Model, BlockIndexFilledOnceUnderConcurrentLookups) {
  constexpr uint64_t kBlocks = 20000;
  std::vector<uint64_t> starts;
  for (uint64_t i = 0; i < kBlocks; ++i) starts.push_back(0x1000 + 4 * i);
  CustomElfData d({record("f", 0x1000, starts)}, {}, {});

  std::atomic<int> ready{0};
  std::atomic<uint64_t> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      ++ready;
      // Holds every thread until all eight have started, so that their first lookups fall
      // together.
      while (ready.load() < 8) {
      }
      // Runs from the last block down to index 0, the test coming before the decrement because i
      // is unsigned. Starting at the highest address makes a half-filled index likely to show up
      // as a missing block.
      for (uint64_t i = kBlocks; i-- > 0;)
        if (!d.get_block(starts[i])) ++missing;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0u);
  EXPECT_EQ(d.get_blocks().size(), kBlocks);
}

TEST(Model, SymbolDataEqualityAndHash) {
  auto a = record("f", 0x100, {});
  auto b = record("f", 0x100, {});
  EXPECT_TRUE(*a->symbol == *b->symbol);
  EXPECT_FALSE(*a == *b);  // each owns its graphs
  EXPECT_TRUE(*a == *a);
  // Equal hashes do not mean equal records: these two differ by their graphs.
  EXPECT_EQ(a->hash(), b->hash());
}

TEST(ElfSymbolRecord, KeysAndUniqueNames) {
  EXPECT_EQ(symbol("main", 4096)->key, "4096_main");
  EXPECT_EQ(symbol("main", 0)->key, "main");
  EXPECT_EQ(symbol("", 4096)->key, "");
  // The file name is put in front only for a local symbol that has one; the weak and the fileless
  // symbol keep the bare name.
  EXPECT_EQ(symbol("init", 8, "STB_LOCAL", "boot.c")->name_id, "boot.c_init");
  EXPECT_EQ(symbol("init", 8, "STB_WEAK", "boot.c")->name_id, "init");
  EXPECT_EQ(symbol("init", 8, "STB_LOCAL", "")->name_id, "init");
  auto rust = symbol("_ZN4core3fmt5write17h0123456789abcdefE", 16, "STB_GLOBAL", "", true);
  EXPECT_EQ(rust->name_id, "_ZN4core3fmt5write");
  // The unique name drops the trailing hash, but the key keeps it. The double underscore is the
  // key's separator followed by the name's own first character.
  EXPECT_EQ(rust->key, "16__ZN4core3fmt5write17h0123456789abcdefE");
  EXPECT_EQ(normalize_rust_symbol(" alloc.9f3e2a1b-cgu.07_helper ", true), "alloc_helper");
  EXPECT_EQ(normalize_rust_symbol("x$u7d$17h0123456789abcdefE"), "x$u7d");

  auto a = symbol("f@@V1", 0x10);
  a->_replace_substr_in_names("@@", "@");
  EXPECT_EQ(a->name, "f@V1");
  // The key keeps the text it was built with, so renaming a symbol does not move it under another
  // key.
  EXPECT_EQ(a->key, "16_f@@V1");
  auto b = std::make_shared<ELFSymbol>("f@@V1", "f", "f@@V1", 0x10, 4, "STB_GLOBAL", "STT_FUNC",
                                       std::string("STV_DEFAULT"), "", "", false, false, false);
  b->_replace_substr_in_names("@@", "@");  // short name lacks it: nothing changes
  EXPECT_EQ(b->name, "f@@V1");

  auto imp = std::make_shared<ELFSymbol>(*symbol("g", 0x20));
  // The import flag takes no part in equality or hash, whereas the binding does affect equality.
  imp->is_import = true;
  EXPECT_TRUE(*imp == *symbol("g", 0x20));
  EXPECT_EQ(imp->hash(), symbol("g", 0x20)->hash());
  EXPECT_FALSE(*symbol("g", 0x20, "STB_WEAK") == *symbol("g", 0x20));
}
