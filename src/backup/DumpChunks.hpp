#pragma once
// pg_dump's custom archive written without compression (the agent's entries: pg_dump -Z 0)
// holds each row of a table's data as a chunk of its own, a length and the row, and pg_restore
// sends every chunk to the server as a CopyData message of its own: millions of small
// messages that the server's COPY handles one by one. JoinDataChunks copies such an archive
// with the chunks of each table's data joined into chunks of about aChunkSize bytes: the same
// bytes of COPY data, far fewer messages.
//
// Everything else is copied as it stands: the header, the table of contents and large
// objects; and whole archives that are compressed, of another format, or of a version not
// known here (archive versions 1.12 to 1.16, pg_dump 11 to 17, are). Offsets in the table of
// contents are not changed, so the copy is for reading from start to end (a pipe), never for
// seeking. A damaged or cut archive is copied as far as it goes, and pg_restore refuses the
// copy for the same fault.
#include <cstddef>
#include <functional>

namespace ostrolen {

// Reads up to n bytes into b; 0 at the end. Errors are exceptions, which pass through.
using TBytesSource = std::function<size_t(char* b, size_t n)>;
using TBytesSink = std::function<void(const char* b, size_t n)>;

void JoinDataChunks(const TBytesSource& aIn, const TBytesSink& aOut, size_t aChunkSize = 64 * 1024);

} // namespace ostrolen
