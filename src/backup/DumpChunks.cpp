#include "backup/DumpChunks.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrolen {

namespace {

constexpr unsigned char kFormatCustom = 1;
constexpr unsigned char kBlockData = 1, kBlockLargeObjects = 3;
constexpr int kOldestMinor = 12, kNewestMinor = 16;

// The input ended inside a structure.
struct TCut {};
// The archive is not one whose data chunks are joined here (or not from this point on).
struct TNotJoinable {};

class TJoiner {
public:
    TJoiner(const TBytesSource& aIn, const TBytesSink& aOut, size_t aChunkSize)
        : In(aIn), Out(aOut), ChunkSize(aChunkSize) {
        InBuf.resize(1 << 20);
        Pending.reserve(1 << 20);
        Joined.reserve(aChunkSize);
    }

    void Run() {
        try {
            ReadHeaderAndContents();
            while (!AtEnd())
                CopyBlock();
        } catch (const TCut&) {
            FlushJoined();
        } catch (const TNotJoinable&) {
            FlushJoined();
            CopyRest();
        }
        Flush();
    }

private:
    // ---- input: every byte read is also written, except the chunks being joined ----
    bool AtEnd() {
        if (Pos < Len) return false;
        Len = In(InBuf.data(), InBuf.size());
        Pos = 0;
        return Len == 0;
    }
    unsigned char Byte() {
        if (AtEnd()) throw TCut{};
        const auto b = static_cast<unsigned char>(InBuf[Pos++]);
        if (Echo) Pending.push_back(static_cast<char>(b));
        return b;
    }
    // n bytes, written through or (Echo off) added to the joined chunk.
    void Bytes(uint64_t n) {
        while (n > 0) {
            if (AtEnd()) throw TCut{};
            const size_t m = static_cast<size_t>(std::min<uint64_t>(n, Len - Pos));
            std::string& to = Echo ? Pending : Joined;
            to.append(InBuf.data() + Pos, m);
            Pos += m;
            n -= m;
            if (Echo && Pending.size() >= (1 << 20)) Flush();
        }
    }
    // pg_dump's integer: a sign byte, then IntSize bytes, least significant first.
    int64_t Int() {
        const bool negative = Byte() != 0;
        uint64_t v = 0;
        for (size_t i = 0; i < IntSize; ++i)
            v |= static_cast<uint64_t>(Byte()) << (8 * i);
        if (v > static_cast<uint64_t>(INT64_MAX)) throw TNotJoinable{};
        return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    }
    // A string: its length (-1 for none), then its bytes. False for none.
    bool Str() {
        const int64_t n = Int();
        if (n < 0) return false;
        Bytes(static_cast<uint64_t>(n));
        return true;
    }

    // ---- output ----
    void WriteInt(uint64_t v) {
        Pending.push_back(0);
        for (size_t i = 0; i < IntSize; ++i)
            Pending.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void FlushJoined() {
        if (Joined.empty()) return;
        WriteInt(Joined.size());
        Pending += Joined;
        Joined.clear();
        Flush();
    }
    void Flush() {
        if (!Pending.empty()) Out(Pending.data(), Pending.size());
        Pending.clear();
    }
    void CopyRest() {
        Echo = true;
        Flush();
        if (Pos < Len) Out(InBuf.data() + Pos, Len - Pos);
        Pos = Len;
        while (!AtEnd()) {
            Out(InBuf.data(), Len);
            Pos = Len;
        }
    }

    // ---- the archive ----
    void ReadHeaderAndContents() {
        for (const char c : std::string("PGDMP"))
            if (Byte() != static_cast<unsigned char>(c)) throw TNotJoinable{};
        const int major = Byte(), minor = Byte();
        Byte(); // revision
        if (major != 1 || minor < kOldestMinor || minor > kNewestMinor) throw TNotJoinable{};
        IntSize = Byte();
        const size_t offSize = Byte();
        if (IntSize < 1 || IntSize > 8 || offSize < 1 || offSize > 16) throw TNotJoinable{};
        if (Byte() != kFormatCustom) throw TNotJoinable{};
        // Compression: its method (none is 0) from 1.15 on, its level (0 for none) before.
        const int64_t compression = minor >= 15 ? Byte() : Int();
        if (compression != 0) throw TNotJoinable{};
        for (int i = 0; i < 7; ++i) // the time of the dump
            Int();
        Str(); // database
        Str(); // server version
        Str(); // pg_dump version
        const int64_t entries = Int();
        if (entries < 0) throw TNotJoinable{};
        for (int64_t e = 0; e < entries; ++e)
            ReadContentsEntry(minor, offSize);
    }
    void ReadContentsEntry(int minor, size_t offSize) {
        Int();                      // dump id
        Int();                      // had a data dumper
        for (int i = 0; i < 4; ++i) // table oid, oid, tag, kind
            Str();
        Int();                      // section
        for (int i = 0; i < 5; ++i) // definition, drop, copy statement, schema, tablespace
            Str();
        if (minor >= 14) Str(); // table access method
        if (minor >= 16) Int(); // relation kind
        Str();                  // owner
        Str();                  // "with oids"
        while (Str()) {         // dependencies, up to a missing string
        }
        Byte();                              // the data offset: its state,
        for (size_t i = 0; i < offSize; ++i) // then the offset itself
            Byte();
    }
    void CopyBlock() {
        const unsigned char kind = Byte();
        Int(); // dump id
        if (kind == kBlockData)
            JoinBlock();
        else if (kind == kBlockLargeObjects)
            CopyLargeObjects();
        else
            throw TNotJoinable{};
    }
    // The chunks of one table's data, up to the empty chunk that ends them.
    void JoinBlock() {
        Echo = false;
        for (;;) {
            const int64_t n = Int();
            if (n < 0) {
                Echo = true;
                throw TNotJoinable{};
            }
            if (n == 0) break;
            Bytes(static_cast<uint64_t>(n));
            if (Joined.size() >= ChunkSize) FlushJoined();
        }
        Echo = true;
        FlushJoined();
        WriteInt(0);
    }
    // Large objects as they stand: an oid, its chunks up to an empty one; oid 0 ends them.
    void CopyLargeObjects() {
        while (Int() != 0) {
            for (int64_t n; (n = Int()) != 0;) {
                if (n < 0) throw TNotJoinable{};
                Bytes(static_cast<uint64_t>(n));
            }
        }
    }

    const TBytesSource& In;
    const TBytesSink& Out;
    const size_t ChunkSize;
    std::vector<char> InBuf;
    size_t Pos = 0, Len = 0;
    std::string Pending, Joined;
    bool Echo = true;
    size_t IntSize = 4;
};

} // namespace

void JoinDataChunks(const TBytesSource& aIn, const TBytesSink& aOut, size_t aChunkSize) {
    TJoiner(aIn, aOut, aChunkSize).Run();
}

} // namespace ostrolen
