#pragma once
// Path text as Python's posixpath (os.path on POSIX) computes it, for every deliverable that
// builds, splits or normalises local paths: the outputs name files the way the Python tools
// did, e.g. join("a", {"/b"}) is "/b" and dirname("/x") is "/". Nothing here touches the disk
// except abspath (the working directory) and expanduser (the home directory).
//
//   std::string out = support::posixpath::join(dir, {"pregenerated", name});
//   std::string parent = support::posixpath::dirname(path);
#include <string>
#include <utility>
#include <vector>

namespace pellam::support::posixpath {

// os.path.join(base, *parts): an absolute part restarts the path.
std::string join(std::string base, const std::vector<std::string>& parts);
// os.path.dirname: up to the last "/", trailing slashes dropped unless it is all slashes.
std::string dirname(const std::string& p);
// os.path.basename: after the last "/".
std::string basename(const std::string& p);
// os.path.splitext: (root, extension) at the last "." of the last component; dots that
// lead the name start no extension (".bashrc" has none).
std::pair<std::string, std::string> splitext(const std::string& p);
// os.path.normpath: "." and "x/.." folded lexically, "//" kept only as a leading pair.
std::string normpath(const std::string& p);
// os.path.abspath: normpath of the path joined to the working directory.
std::string abspath(const std::string& p);
// os.path.expanduser: "~" and "~user" at the start from $HOME or the password database.
std::string expanduser(const std::string& p);
// os.path.isabs.
bool isabs(const std::string& p);

}  // namespace pellam::support::posixpath

namespace pellam::support {

// The file name of a path written on either system (after the last "/" or "\\"), as
// compilers record source files in symbol tables.
inline std::string file_name_of(const std::string& path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace pellam::support
