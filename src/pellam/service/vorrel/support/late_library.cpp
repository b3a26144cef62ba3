/*
 * Opens a shared library in the constructor and looks its functions up by name, recording why it
 * could not be used.
 */
#include "pellam/service/vorrel/support/late_library.h"

#include <dlfcn.h>

namespace pellam::support {

LateLibrary::LateLibrary(const char* soname) : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (!handle_) {
    const char* why = dlerror();
    failure_ = std::string("cannot load ") + soname + ": " + (why ? why : "unknown error");
  }
}

void* LateLibrary::symbol(const char* name) {
  if (!handle_) return nullptr;
  void* found = dlsym(handle_, name);
  // A later miss leaves the first failure's text in place.
  if (!found && failure_.empty()) failure_ = std::string(soname_) + " lacks " + name;
  return found;
}

}  // namespace pellam::support
