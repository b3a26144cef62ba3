#pragma once
// POSIX path text functions with the semantics of the host's own path module
// (join, dirname, basename, normpath, abspath, expanduser).
#include <string>
#include <vector>

namespace pellam::drisket::local {

std::string join(std::string base, const std::vector<std::string>& parts);
std::string dirname(const std::string& p);
std::string basename(const std::string& p);
std::string normpath(const std::string& p);
std::string abspath(const std::string& p);
std::string expanduser(const std::string& p);
bool isabs(const std::string& p);
bool exists(const std::string& p);
bool is_file(const std::string& p);
bool is_dir(const std::string& p);

}  // namespace pellam::drisket::local
