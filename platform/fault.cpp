#include "platform/fault.h"

#ifdef VORAMO_FAULT_POINTS
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#endif

namespace voramo::fault {

void point([[maybe_unused]] const char* name) {
#ifdef VORAMO_FAULT_POINTS
  static const char* wanted = std::getenv("VORAMO_FAULT");
  if (wanted && std::strcmp(wanted, name) == 0) ::kill(::getpid(), SIGKILL);
#endif
}

}  // namespace voramo::fault
