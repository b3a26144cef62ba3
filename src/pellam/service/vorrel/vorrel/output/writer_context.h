#pragma once
// The view of an analyser that the output writers read.
#include <memory>

#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"

namespace pellam::vorrel {

// DWARF inputs are built on first use from the analysed ELF and kept with the analyser,
// so every writer of one analyser shares them.
WriterContext writer_context(const std::shared_ptr<ElfAnalyser>& analyser);

// Starts building the DWARF resolver of the analysed ELF on a thread of its own, so that it
// is ready when the model is; the writers' DWARF inputs take it from there. Only where the
// resolver needs nothing of the model: no function scope, not a relocatable object (whose
// section bases the analysis decides). Otherwise, and when called twice, nothing happens.
void start_dwarf_build(ElfAnalyser& analyser);

}  // namespace pellam::vorrel
