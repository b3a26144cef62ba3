#include "pellam/service/vorrel/support/memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace pellam::support {

void give_back_free_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace pellam::support
