#include <cerrno>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include "process.hpp"

namespace gocl::platform {

bool fillClosedStandardStreams() {
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, which is this one: those below are open.
        const int opened = ::open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != stream) return false;
    }
    return true;
}

void endProcess(int status) { ::_exit(status); }

}  // namespace gocl::platform
