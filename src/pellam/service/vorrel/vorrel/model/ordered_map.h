#pragma once
// The model's names for the kit's insertion-ordered map.
#include "pellam/service/vorrel/support/ordered_map.h"

namespace pellam::vorrel {

template <typename K, typename V, typename Hash = std::hash<K>>
using InsertionOrderedMap = support::InsertionOrderedMap<K, V, Hash>;
template <typename K, typename V, typename Hash = std::hash<K>>
using OrderedDict = support::InsertionOrderedMap<K, V, Hash>;

}  // namespace pellam::vorrel
