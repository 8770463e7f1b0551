/*
 * Compresses and inflates raw deflate streams with ISA-L, and computes the zip CRC-32. TDeflater
 * keeps one stream open across calls: Write passes input through Run, which drains output through
 * a fixed buffer into the sink, and Finish must come last. TInflater advances the caller's input
 * pointer and size, so repeated calls resume where the last one stopped.
 */
#include "backup/Deflate.hpp"

#include "platform/Exception.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

namespace ostrolen {

namespace {
// Output buffer of 262144 bytes (1 << 18). Run hands each filled part to the sink.
constexpr uint32_t kOutBuffer = 1 << 18;
}

TDeflater::TDeflater()
    : FStream(std::make_unique<isal_zstream>()), FLevelBuffer(new unsigned char[ISAL_DEF_LVL1_DEFAULT]),
      FOut(new unsigned char[kOutBuffer]) {
    isal_deflate_init(FStream.get());
    FStream->level = 1;
    FStream->level_buf = FLevelBuffer.get();
    FStream->level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    // Raw deflate with no gzip or zlib header. Level 1 uses the level buffer assigned above.
    FStream->gzip_flag = IGZIP_DEFLATE;
    FStream->flush = NO_FLUSH;
    FStream->end_of_stream = 0;
}

TDeflater::~TDeflater() = default;

void TDeflater::Run(const TByteSink& aSink, bool aFinal) {
    for (;;) {
        FStream->next_out = FOut.get();
        FStream->avail_out = kOutBuffer;
        if (isal_deflate(FStream.get()) != COMP_OK) throw Exception("Chyba komprese dat zálohy");
        const size_t produced = kOutBuffer - FStream->avail_out;
        if (produced > 0) aSink(FOut.get(), produced);
        // A full output buffer may mean more output is pending. So a final run loops until the end
        // state, and a normal run loops until the input is used up and the buffer was not filled.
        if (aFinal) {
            if (FStream->internal_state.state == ZSTATE_END) return;
        } else if (FStream->avail_in == 0 && produced < kOutBuffer) {
            return;
        }
    }
}

void TDeflater::Write(const unsigned char* aData, size_t aSize, const TByteSink& aSink) {
    while (aSize > 0) {
        // avail_in is 32 bits wide.
        const uint32_t n = aSize > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(aSize);
        FStream->next_in = const_cast<unsigned char*>(aData);
        FStream->avail_in = n;
        Run(aSink, false);
        aData += n;
        aSize -= n;
    }
}

void TDeflater::Finish(const TByteSink& aSink) {
    FStream->next_in = nullptr;
    FStream->avail_in = 0;
    FStream->end_of_stream = 1;
    Run(aSink, true);
}

TInflater::TInflater() : FState(std::make_unique<inflate_state>()) {
    isal_inflate_init(FState.get());
    FState->crc_flag = ISAL_DEFLATE;
}

TInflater::~TInflater() = default;

size_t TInflater::Inflate(const unsigned char*& aIn, size_t& aInSize, unsigned char* aOut, size_t aOutSize) {
    // ISA-L counters are 32 bits wide. With aInSize of 3 GiB, 1 GiB is offered and the rest stays
    // in aInSize.
    const uint32_t in = aInSize > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(aInSize);
    const uint32_t out = aOutSize > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(aOutSize);
    FState->next_in = const_cast<unsigned char*>(aIn);
    FState->avail_in = in;
    FState->next_out = aOut;
    FState->avail_out = out;
    const int rc = isal_inflate(FState.get());
    if (rc < 0) throw Exception("poškozená komprimovaná data");
    const uint32_t used = in - FState->avail_in;
    aIn += used;
    aInSize -= used;
    return out - FState->avail_out;
}

bool TInflater::Finished() const {
    return FState->block_state == ISAL_BLOCK_FINISH;
}

uint32_t ZipCrc32(uint32_t aCrc, const unsigned char* aData, size_t aSize) {
    return crc32_gzip_refl(aCrc, aData, aSize);
}

} // namespace ostrolen
