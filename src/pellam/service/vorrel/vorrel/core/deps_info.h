#pragma once
#include <string>

#include "pellam/service/vorrel/support/ordered_map.h"

namespace pellam::vorrel {

// ELF name -> imported symbol -> library, in the file's order: the first matching import
// decides where several match.
using DepsInfo = support::InsertionOrderedMap<std::string, support::InsertionOrderedMap<std::string, std::string>>;

}  // namespace pellam::vorrel
