#pragma once
// The view of an analyser that the output writers read.
#include <memory>

#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"

namespace pellam::vorrel {

// DWARF inputs are built on first use from the analysed ELF and kept with the analyser,
// so every writer of one analyser shares them.
WriterContext writer_context(const std::shared_ptr<ElfAnalyser>& analyser);

}  // namespace pellam::vorrel
