#include "runtime/shared_fd.hpp"

#include <errno.h>
#include <unistd.h>

namespace korvane::runtime {

SharedFd::~SharedFd() {
    (void)::close(fd);
}

int wake_poller(int fd) noexcept {
    for (;;) {
        std::uint64_t one = 1;
        if (::write(fd, &one, sizeof one) >= 0) return 0;
        int err = errno;
        if (err != EAGAIN) return err;
        // The counter would pass its maximum: reading resets it to 0. Another
        // waker may have drained it first (EAGAIN again); either way retry.
        std::uint64_t scratch = 0;
        if (::read(fd, &scratch, sizeof scratch) < 0 && errno != EAGAIN) return errno;
    }
}

}  // namespace korvane::runtime
