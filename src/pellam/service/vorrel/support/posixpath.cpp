/*
 * Computes paths as text by scanning for slashes and dots, keeping no state between calls, so the
 * results say nothing about whether a path exists. The splitting functions cut at the last slash,
 * while normpath rebuilds the path from a stack of components. abspath chains the others: a
 * relative path goes through join with the working directory, or "/" if that cannot be read, and
 * then through normpath.
 */
#include "pellam/service/vorrel/support/posixpath.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace pellam::support::posixpath {

std::string join(std::string path, const std::vector<std::string>& parts) {
  for (const auto& b : parts) {
    if (!b.empty() && b.front() == '/') {
      path = b;
    } else if (path.empty() || path.back() == '/') {
      path += b;
    } else {
      // An empty last part still adds its slash: "a" joined with "" gives "a/".
      path += "/" + b;
    }
  }
  return path;
}

std::string dirname(const std::string& p) {
  size_t i = p.rfind('/');
  std::string head = i == std::string::npos ? std::string() : p.substr(0, i + 1);
  // "/a//b" gives the head "/a//" and then "/a", while a head of "//" stays whole.
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return head;
}

std::string basename(const std::string& p) {
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

std::pair<std::string, std::string> splitext(const std::string& p) {
  const size_t sep = p.rfind('/');
  const size_t name = sep == std::string::npos ? 0 : sep + 1;
  const size_t dot = p.rfind('.');
  if (dot == std::string::npos || dot < name) return {p, ""};
  const size_t first_other = p.find_first_not_of('.', name);
  // A name of dots alone finds npos here, which also counts as no extension.
  if (first_other >= dot) return {p, ""};
  return {p.substr(0, dot), p.substr(dot)};
}

std::string normpath(const std::string& p) {
  if (p.empty()) return ".";
  int initial = 0;
  if (p[0] == '/') initial = (p.size() > 1 && p[1] == '/' && (p.size() == 2 || p[2] != '/')) ? 2 : 1;
  std::vector<std::string> comps;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string comp = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!comp.empty() && comp != ".") {
      // A ".." stays only where nothing can cancel it: "a/../.." gives "..", while "/.." gives
      // "/".
      if (comp != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
        comps.push_back(comp);
      } else if (!comps.empty()) {
        comps.pop_back();
      }
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out(static_cast<size_t>(initial), '/');
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) out += "/";
    out += comps[i];
  }
  return out.empty() ? "." : out;
}

std::string abspath(const std::string& p) {
  if (isabs(p)) return normpath(p);
  char buf[4096];
  std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
  return normpath(join(cwd, {p}));
}

std::string expanduser(const std::string& p) {
  if (p.empty() || p[0] != '~') return p;
  size_t i = p.find('/', 1);
  // Now i ends the tilde prefix, and 1 means a bare "~".
  if (i == std::string::npos) i = p.size();
  std::string home;
  if (i == 1) {
    const char* h = std::getenv("HOME");
    if (h) {
      home = h;
    } else {
      struct passwd* pw = getpwuid(getuid());
      if (!pw) return p;
      home = pw->pw_dir;
    }
  } else {
    std::string name = p.substr(1, i - 1);
    struct passwd* pw = getpwnam(name.c_str());
    if (!pw) return p;
    home = pw->pw_dir;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  // With a home of "/", stripped to empty above, "~/x" gives "/x" rather than "//x", and "~" needs
  // the fallback below.
  std::string out = home + p.substr(i);
  return out.empty() ? "/" : out;
}

bool isabs(const std::string& p) { return !p.empty() && p[0] == '/'; }

}  // namespace pellam::support::posixpath
