// A file system without locks, for the end-to-end tests: preloaded into the
// program, it answers every lock of an open file description, taken or
// tested, as a network file system without its lock service does (ENOLCK),
// and passes every other fcntl on to the C library's own.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using fcntl_fn = int (*)(int, int, ...);

int answer(int fd, int cmd, void* arg) {
    if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK) {
        errno = ENOLCK;
        return -1;
    }
    static fcntl_fn const pass = reinterpret_cast<fcntl_fn>(dlsym(RTLD_NEXT, "fcntl"));
    return pass(fd, cmd, arg);
}

}  // namespace

// The third argument, where there is one, is read as the C library reads it.
extern "C" int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return answer(fd, cmd, arg);
}
