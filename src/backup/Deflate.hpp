#pragma once
// Raw deflate streams (the zip entries' method 8) with ISA-L at level 1, and the zip CRC-32.
// ISA-L compresses an uncompressed pg_dump archive several times faster than zlib at its
// fastest level and into a smaller file than pg_dump's own compression; its inflate reads
// entries of every deflate writer (the stored blocks of earlier backups included).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct isal_zstream;
struct inflate_state;

namespace ostrolen {

// Output of a stream: called with each piece as it is produced.
using TByteSink = std::function<void(const unsigned char*, size_t)>;

class TDeflater {
public:
    TDeflater();
    ~TDeflater();
    TDeflater(const TDeflater&) = delete;
    TDeflater& operator=(const TDeflater&) = delete;

    // Compresses aSize bytes; the compressed pieces go to aSink (possibly none yet).
    void Write(const unsigned char* aData, size_t aSize, const TByteSink& aSink);
    // Ends the stream (the final block) and hands the rest to aSink.
    void Finish(const TByteSink& aSink);

private:
    void Run(const TByteSink& aSink, bool aFinal);
    std::unique_ptr<isal_zstream> FStream;
    std::unique_ptr<unsigned char[]> FLevelBuffer, FOut;
};

class TInflater {
public:
    TInflater();
    ~TInflater();
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;

    // Inflates from aIn (advanced past what was used) into aOut; returns the bytes written.
    // Raises ostrolen::Exception on data that are not deflate.
    size_t Inflate(const unsigned char*& aIn, size_t& aInSize, unsigned char* aOut, size_t aOutSize);
    // The final block has been read and all its output handed out.
    bool Finished() const;

private:
    std::unique_ptr<inflate_state> FState;
};

// CRC-32 of zip and gzip, continued from aCrc (0 to start).
uint32_t ZipCrc32(uint32_t aCrc, const unsigned char* aData, size_t aSize);

} // namespace ostrolen
