// The library's reference to itself: dladdr finds the file that holds this code, and dlopen of
// that file while it is loaded (RTLD_NOLOAD) returns it with one more reference, tagged
// RTLD_NODELETE, so that no dlclose, the host's included, unmaps it.

#include "common/keep_loaded.h"

#include <dlfcn.h>

#include <mutex>

namespace keep_loaded {

bool keepLoaded() {
  static std::once_flag once;
  static bool kept = false;
  std::call_once(once, [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&keepLoaded), &info) == 0 || !info.dli_fname) return;
    kept = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  });
  return kept;
}

}  // namespace keep_loaded
