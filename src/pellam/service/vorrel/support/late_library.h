#pragma once
// A shared library opened when first needed rather than linked, so that a run that does not
// need it does not pay for loading it at start-up, and its functions bound by name.
//
//   support::LateLibrary lib("libcurl.so.4");
//   lib.bind(api.easy_init, "curl_easy_init");  // ... every function
//   if (!lib.failure().empty()) throw Error(lib.failure());
#include <string>
#include <type_traits>

namespace pellam::support {

class LateLibrary {
 public:
  explicit LateLibrary(const char* soname);
  // Sets `slot` to the function `name`; a missing library or function leaves it null and
  // makes the first such miss the failure.
  template <typename Function>
  void bind(Function& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<Function>>(symbol(name));
  }
  // "cannot load <soname>: <why>" or "<soname> lacks <function>"; empty when all is there.
  const std::string& failure() const { return failure_; }

 private:
  void* symbol(const char* name);
  const char* soname_;
  void* handle_;
  std::string failure_;
};

}  // namespace pellam::support
