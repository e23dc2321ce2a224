#include "rover/trundled/base/thread_name.h"

#include <pthread.h>

#include <algorithm>

namespace trundled {

void name_this_thread(std::string_view name) {
  char buf[kThreadNameMax + 1] = {};
  name.copy(buf, std::min(name.size(), kThreadNameMax));
  // Fails only for a name that does not fit, which the copy rules out.
  (void)pthread_setname_np(pthread_self(), buf);
}

}  // namespace trundled
