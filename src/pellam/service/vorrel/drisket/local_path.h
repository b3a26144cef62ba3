#pragma once
// Existence tests of local paths, as the host's path module answers them (false for the empty
// path and for anything stat cannot reach). The path text itself is support/posixpath.h.
#include <string>

namespace pellam::drisket::local {

bool exists(const std::string& p);
bool is_file(const std::string& p);
bool is_dir(const std::string& p);

}  // namespace pellam::drisket::local
