/*
 * Loops over write or pwrite until the block is handed over or no more is taken, with one running
 * count serving as buffer index, offset advance and result.
 */
#include "platform/file_write.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace plat {

std::int64_t WriteInPieces(int Handle, const void* Buffer, std::int64_t Count,
                           std::int64_t Offset) {
    const auto* p = static_cast<const std::uint8_t*>(Buffer);
    std::int64_t done = 0;
    while (done < Count) {
        const auto n = static_cast<std::size_t>(std::min(Count - done, kWritePiece));
        const ssize_t w = Offset < 0
                              ? ::write(Handle, p + done, n)
                              : ::pwrite(Handle, p + done, n, static_cast<off_t>(Offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking pipe that is full: wait until it takes more.
            pollfd ready{Handle, POLLOUT, 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        }
        // Zero ends the loop too, since repeating a call that makes no progress could spin
        // forever. Bytes already written still count.
        if (w <= 0) break;
        done += w;
    }
    return done;
}

}  // namespace plat
