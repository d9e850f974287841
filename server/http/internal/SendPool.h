#pragma once

#ifndef QV_HTTP_INTERNAL
#error "a private header of the transport (server/http)"
#endif

// Unthrottled file bodies on plain connections are pushed by a few sender
// threads (one per core) that wait on all their sockets at once. With one
// thread per transfer each thread woke for its own socket only, and with many
// downloads the kernel's loopback and TCP work moved into the receiving
// clients: the same bytes cost the machine more (measured against an
// event-driven server doing the same sendfile calls).

#include <chrono>

namespace qv {

class TRangeFileStream;

enum class TPoolSendResult {
  psComplete,
  // Write error, peer gone, nothing accepted for the timeout, or the file
  // ended before the range did.
  psFailed,
  psAborted,
  // A speed limit was turned on: the caller goes on with throttled reads.
  psThrottled,
};

// Sends the rest of AStream on the non-blocking socket ASocket with sendfile(2),
// reporting progress per chunk, and blocks the caller until that is over.
// The caller keeps the socket and the stream open until it returns.
TPoolSendResult PoolSendFile(int ASocket, TRangeFileStream& AStream, std::chrono::milliseconds ATimeout);

}  // namespace qv
