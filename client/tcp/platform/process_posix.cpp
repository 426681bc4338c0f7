#include <unistd.h>

#include "process.hpp"

namespace gocl::platform {

void endProcess(int status) { ::_exit(status); }

}  // namespace gocl::platform
