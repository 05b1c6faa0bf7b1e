#pragma once
// Writing a block of bytes to a file in pieces: the one way file streams, safe saves and the
// overlapped BMP writer hand bytes to the kernel.
#include <cstdint>

namespace plat {

// Bytes handed to one write() or pwrite(). One call for a whole picture makes the page cache
// take it in folios of up to 2 MiB, which after an idle moment come from memory the system has
// to compact or get back first (measured: 36 MB in one write 125-317 ms after a pause, against
// about 65 ms in small pieces either way; 2 MiB pieces as slow as one write). Smaller pieces
// take smaller folios, which are at hand in both cases.
inline constexpr std::int64_t kWritePiece = std::int64_t{1} << 20;

// Writes Count bytes from Buffer to the file Handle, in pieces of kWritePiece: at the file's
// position, or at Offset (pwrite, the position unchanged) when Offset is not negative. Retries
// after EINTR and after a short write, and waits (poll) while a non-blocking pipe is full; gives
// the number of bytes written, fewer than Count when the file takes no more (errno tells why).
std::int64_t WriteInPieces(int Handle, const void* Buffer, std::int64_t Count,
                           std::int64_t Offset = -1);

}  // namespace plat
