/*
 * Asks for SIGKILL, which the child can neither catch nor ignore.
 */
#include "host/parent_death.hpp"

#include <signal.h>
#include <sys/prctl.h>

namespace zarnu::host {

bool end_with_parent() noexcept { return prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0; }

}  // namespace zarnu::host
