/*
 * Reads and writes a chunked disk-image file made of a fixed-size header, a table with one
 * fixed-size entry per chunk of the source, and then the stored chunks, each behind a small frame
 * that names its index. ChunkEncoder turns a chunk into zeros, raw bytes or zstd bytes together
 * with its SHA-256. ImageWriter feeds chunks through it, writes each frame at the growing data end
 * and its entry at the chunk's table slot, and seals the file by rewriting the header with the
 * finished flag and the table's digest. ImageReader and ImageStreamReader both check the header
 * with parseHeader and the table with entryFits before handing out chunks in index order: the
 * first reads a file by offset, the second takes bytes pushed to it in slices. Every chunk either
 * reader hands out has been checked against its recorded hash.
 */
#include "imaging/cloneimage.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kes::imaging {
namespace {

// The first eight bytes of every image; parseHeader refuses a file without them as not an image.
constexpr char kMagic[8] = {'K', 'S', 'T', 'C', 'L', 'O', 'N', 'E'};
// Starts each stored chunk's frame and is followed by a 32-bit word that must be zero and the
// 64-bit chunk index; readers use it to catch a table entry that points at the wrong place.
constexpr char kFrameMagic[4] = {'K', 'C', 'H', 'K'};
// The table sits right after the header; readers refuse a header whose recorded table offset
// differs from this.
constexpr std::uint64_t kTableOffset = kHeaderSize;
// The header's SHA-256 covers bytes 0 to 95 and is stored from byte 96 on, so it never has to
// cover itself.
constexpr std::size_t kHeaderDigestAt = 96;
// Where the header keeps the SHA-256 of the whole table; this lies inside the bytes the header
// digest covers, so the table digest is itself protected.
constexpr std::size_t kTableDigestAt = 64;
constexpr std::size_t kTableBlockEntries = 1024; // entries read at a time when checking
// The stream reader holds the table: at most 4 Mi entries (256 MiB of table; 16 TiB of disk
// in 4 MiB chunks).
constexpr std::uint64_t kMaxStreamTableEntries = 4ull * 1024 * 1024;

// Every integer in the file is little-endian whatever the host: byte i holds bits 8i to 8i+7.
void put16(std::uint8_t* p, std::uint16_t v) {
    for (int i = 0; i < 2; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Builds the value from the last byte down, so p[0] ends up as the lowest byte; this is the
// inverse of put32.
std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Compares each byte with the next one: if the first byte is zero and every byte equals its
// successor, then all are zero. For n = 4 and bytes 0 0 0 1, memcmp compares 0 0 0 against 0 0 1
// and fails. n = 0 counts as all zero without reading p.
bool allZero(const std::uint8_t* p, std::size_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// A power of two has a single set bit: 4096 & 4095 is 0, while 6144 & 6143 is 4096. Zero is
// refused separately because 0 & (0 - 1) is also 0.
bool isPowerOfTwo(std::uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Incremental SHA-256.
class Hasher {
public:
    // Owns one OpenSSL digest context, so copying is deleted; reset starts a fresh SHA-256, and
    // after final the context must be reset again before reuse.
    Hasher() : ctx_(EVP_MD_CTX_new()) { reset(); }
    ~Hasher() { EVP_MD_CTX_free(ctx_); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    Sha256 final() {
        Sha256 out{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, out.data(), &len);
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Builds a failed status; chunk names the chunk the error concerns and is 0 when the error is not
// about one.
ImageStatus fail(ImageError error, std::string message, std::uint64_t chunk = 0) {
    return ImageStatus{error, chunk, std::move(message)};
}

std::string systemError(int err) {
    return std::strerror(err);
}

// Loops because pwrite may write fewer bytes than asked. An interrupted call is retried; any other
// error returns false with errno still set for the caller's message.
bool pwriteAll(int fd, const void* data, std::size_t n, std::uint64_t offset) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return true;
}

// Reads up to n bytes; answers the count read (less at the end of the file), -1 on error.
ssize_t preadAll(int fd, void* data, std::size_t n, std::uint64_t offset) {
    // A zero read means end of file. A short count therefore tells the caller the file is shorter
    // than asked, and callers report that as truncation rather than as an I/O error.
    auto* p = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Rounds up: a 10 MiB source in 4 MiB chunks gives 2 + 1 = 3 chunks.
std::uint64_t chunkCountFor(std::uint64_t sourceSize, std::uint32_t chunkSize) {
    return sourceSize / chunkSize + (sourceSize % chunkSize ? 1 : 0);
}

// Every chunk is chunkSize long except possibly the last. In the 10 MiB example, chunk 2 starts at
// 8 MiB and gets min(4 MiB, 2 MiB) = 2 MiB. index must be below chunkCount, or the subtraction
// wraps.
std::uint32_t chunkLength(const ImageInfo& info, std::uint64_t index) {
    const std::uint64_t start = index * info.chunkSize;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(info.chunkSize, info.sourceSize - start));
}

// The largest stored size a valid chunk of the given length may have.
std::size_t storedBound(std::uint32_t chunkSize) {
    // Sizes the readers' frame buffer and caps a Zstd entry's stored size, so no table entry can
    // make a reader read more than that buffer holds.
    return std::max<std::size_t>(ZSTD_compressBound(chunkSize), chunkSize);
}

// A table entry decoded into fields; reservedClear records whether the bytes between the fields
// were zero, which entryFits requires.
struct TableEntry {
    std::uint8_t kind = 0;
    std::uint32_t length = 0;
    std::uint64_t offset = 0;
    std::uint32_t stored = 0;
    Sha256 hash{};
    bool reservedClear = true;
};

// Entry layout: kind at byte 0, length at 4, offset at 8, stored size at 16 and the hash from 32.
// The memset leaves every other byte zero.
void encodeEntry(const TableEntry& e, std::uint8_t* p) {
    std::memset(p, 0, kTableEntrySize);
    p[0] = e.kind;
    put32(p + 4, e.length);
    put64(p + 8, e.offset);
    put32(p + 16, e.stored);
    std::memcpy(p + 32, e.hash.data(), e.hash.size());
}

// The inverse of encodeEntry. It checks nothing itself beyond noting whether bytes 1 to 3 and 20
// to 31 are zero.
TableEntry decodeEntry(const std::uint8_t* p) {
    TableEntry e;
    e.kind = p[0];
    e.length = get32(p + 4);
    e.offset = get64(p + 8);
    e.stored = get32(p + 16);
    std::memcpy(e.hash.data(), p + 32, e.hash.size());
    e.reservedClear = allZero(p + 1, 3) && allZero(p + 20, 12);
    return e;
}

// Header layout: magic, version, header size, flags, source size, chunk size, entry size, chunk
// count, table offset, data offset and end offset. The table digest follows at 64, and the header
// digest at 96 is computed last over everything before it.
void encodeHeader(const ImageInfo& info, const Sha256& tableDigest, std::uint8_t* h) {
    std::memset(h, 0, kHeaderSize);
    std::memcpy(h, kMagic, sizeof kMagic);
    put16(h + 8, info.version);
    put16(h + 10, static_cast<std::uint16_t>(kHeaderSize));
    put32(h + 12, info.flags);
    put64(h + 16, info.sourceSize);
    put32(h + 24, info.chunkSize);
    put32(h + 28, kTableEntrySize);
    put64(h + 32, info.chunkCount);
    put64(h + 40, kTableOffset);
    put64(h + 48, info.dataOffset);
    put64(h + 56, info.endOffset);
    std::memcpy(h + kTableDigestAt, tableDigest.data(), tableDigest.size());
    const Sha256 digest = sha256({h, kHeaderDigestAt});
    std::memcpy(h + kHeaderDigestAt, digest.data(), digest.size());
}

// The frame header written before each stored chunk; the index in it lets a reader tell whether
// the bytes at an entry's offset belong to that entry.
void encodeFrame(std::uint64_t index, std::uint8_t* p) {
    std::memcpy(p, kFrameMagic, sizeof kFrameMagic);
    put32(p + 4, 0);
    put64(p + 8, index);
}

// The header's checks, shared by the file reader and the stream reader. have: the bytes of
// h that are there (the start of a file may be shorter than a header).
ImageStatus parseHeader(const std::uint8_t* h, std::size_t have, const std::string& name,
                        ImageInfo& info, Sha256& tableDigest) {
    // The magic is checked first and only from the bytes present, so a short file of another kind
    // gives NotAnImage rather than Truncated.
    if (have < sizeof kMagic || std::memcmp(h, kMagic, sizeof kMagic) != 0)
        return fail(ImageError::NotAnImage,
                    name + " is not a Kestrane clone image (it may have been made by another "
                           "imaging program).");
    // The version is read as soon as its two bytes are there, so an image of another version is
    // reported as such even when it is shorter than this version's header.
    if (have < 12) return fail(ImageError::Truncated, name + " ends inside its header.");
    info.version = get16(h + 8);
    if (info.version != kImageVersion)
        return fail(ImageError::UnsupportedVersion, name + " is a clone image of format version " +
                                                        std::to_string(info.version) +
                                                        ", which this program cannot read.");
    if (have < kHeaderSize) return fail(ImageError::Truncated, name + " ends inside its header.");
    const std::string damagedHeader = "The header of " + name + " is damaged.";
    Sha256 recordedHeader;
    std::memcpy(recordedHeader.data(), h + kHeaderDigestAt, recordedHeader.size());
    // The header digest is checked before any field is used, so damaged fields give HeaderCorrupt
    // instead of being read as nonsense values.
    if (sha256({h, kHeaderDigestAt}) != recordedHeader)
        return fail(ImageError::HeaderCorrupt, damagedHeader);
    info.flags = get32(h + 12);
    info.sourceSize = get64(h + 16);
    info.chunkSize = get32(h + 24);
    info.chunkCount = get64(h + 32);
    info.dataOffset = get64(h + 48);
    info.endOffset = get64(h + 56);
    // A writer sets this flag only in finish, so an image whose writer stopped still has it clear.
    if (!(info.flags & kFlagFinished))
        return fail(ImageError::Unfinished,
                    name + " was never finished (the program writing it stopped).");
    if (info.flags & ~kFlagFinished)
        return fail(ImageError::UnsupportedVersion,
                    name + " uses features this program does not know.");
    // Every derived field is recomputed and compared: chunkCount must match the source and chunk
    // sizes, the data must start right after the table, and endOffset must not be before the data.
    // Later code relies on this, for example in chunkLength and in the table offset arithmetic.
    if (get16(h + 10) != kHeaderSize || get32(h + 28) != kTableEntrySize ||
        get64(h + 40) != kTableOffset || !isPowerOfTwo(info.chunkSize) ||
        info.chunkSize < kMinChunkSize || info.chunkSize > kMaxChunkSize || info.sourceSize == 0 ||
        info.chunkCount != chunkCountFor(info.sourceSize, info.chunkSize) ||
        info.dataOffset != kTableOffset + info.chunkCount * kTableEntrySize ||
        info.endOffset < info.dataOffset)
        return fail(ImageError::HeaderCorrupt, damagedHeader);
    std::memcpy(tableDigest.data(), h + kTableDigestAt, tableDigest.size());
    return {};
}

// Whether a table entry fits the layout; expectedOffset: where the next stored chunk must
// start, moved past this one.
bool entryFits(const ImageInfo& info, std::uint64_t index, const TableEntry& e,
               std::uint64_t& expectedOffset) {
    // The entry's length must equal what the layout gives for this index, so a table cannot claim
    // a size the header does not imply.
    const std::uint32_t length = chunkLength(info, index);
    bool good = e.reservedClear && e.length == length;
    switch (static_cast<ChunkKind>(e.kind)) {
    case ChunkKind::Zeros:
        // A zero chunk takes no space in the data area.
        good = good && e.offset == 0 && e.stored == 0;
        break;
    case ChunkKind::Raw:
        // Stored chunks must follow each other in index order with no gap: each frame starts
        // exactly where the previous stored frame ended.
        good = good && e.offset == expectedOffset && e.stored == length;
        break;
    case ChunkKind::Zstd:
        // A Zstd entry must be smaller than its chunk, because the encoder stores a chunk raw when
        // compression does not shrink it. It must also be no larger than the compression bound of
        // a full chunk.
        good = good && e.offset == expectedOffset && e.stored > 0 && e.stored < length &&
               e.stored <= storedBound(info.chunkSize);
        break;
    default:
        good = false;
    }
    // expectedOffset moves only on a good entry. Example with a frame header of F bytes and data
    // starting at D: entries Raw 4096, Zeros and Zstd 1000 sit at D and D + F + 4096, which leaves
    // expectedOffset at D + 2F + 5096.
    if (good && e.kind != static_cast<std::uint8_t>(ChunkKind::Zeros))
        expectedOffset += kFrameHeaderSize + e.stored;
    return good;
}

// The hash of `length` zero bytes, worked out once per length seen last.
class ZeroHash {
public:
    // Recomputes only when the length differs from the last call, so a run of full-size zero
    // chunks hashes zeros once; a shorter last chunk costs one more hash.
    const Sha256& of(std::uint32_t length) {
        if (length != length_) {
            const std::vector<std::uint8_t> zeros(length, 0);
            hash_ = sha256(zeros);
            length_ = length;
        }
        return hash_;
    }

private:
    std::uint32_t length_ = 0;
    Sha256 hash_{};
};

} // namespace

// Opens path read-only and returns the descriptor with an ok status, or -1 with a status saying
// why. A folder, FIFO, device or socket is refused, and every failure path closes the descriptor
// before returning.
int openRegularFile(const std::string& path, ImageStatus& status) {
    status = {};
    // Without O_NONBLOCK, opening a FIFO for reading waits until some program writes to it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        status = fail(ImageError::Io, "Cannot open " + path + ": " + systemError(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        status = fail(ImageError::Io, "Cannot read " + path + ": " + systemError(errno));
        ::close(fd);
        return -1;
    }
    // The kind is named in the message so the user sees why the path was refused, for example when
    // a device node was given.
    if (!S_ISREG(st.st_mode)) {
        const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                           : S_ISBLK(st.st_mode)  ? "a block device"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "not a file";
        status = fail(ImageError::Io, path + " is not a regular file (" + kind +
                                          "); only a file can hold an image.");
        ::close(fd);
        return -1;
    }
    // A regular file's reads block as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        status = fail(ImageError::Io, "Cannot read " + path + ": " + systemError(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Gives the enum's own spelling for each error, for logs and tests; a value outside the enum gives
// Unknown.
const char* errorName(ImageError error) {
    switch (error) {
    case ImageError::None:
        return "None";
    case ImageError::Io:
        return "Io";
    case ImageError::InvalidArgument:
        return "InvalidArgument";
    case ImageError::NotAnImage:
        return "NotAnImage";
    case ImageError::UnsupportedVersion:
        return "UnsupportedVersion";
    case ImageError::HeaderCorrupt:
        return "HeaderCorrupt";
    case ImageError::Unfinished:
        return "Unfinished";
    case ImageError::Truncated:
        return "Truncated";
    case ImageError::TrailingData:
        return "TrailingData";
    case ImageError::TableCorrupt:
        return "TableCorrupt";
    case ImageError::TableInconsistent:
        return "TableInconsistent";
    case ImageError::ChunkOutOfPlace:
        return "ChunkOutOfPlace";
    case ImageError::ChunkCorrupt:
        return "ChunkCorrupt";
    case ImageError::WrongInputSize:
        return "WrongInputSize";
    case ImageError::Compression:
        return "Compression";
    }
    return "Unknown";
}

// One-shot SHA-256 of a whole span, used wherever all the bytes are at hand; Hasher serves data
// that arrives in pieces.
Sha256 sha256(std::span<const std::uint8_t> bytes) {
    Sha256 out{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// ---- Encoder -----------------------------------------------------------------------------

struct ChunkEncoder::State {
    ~State() {
        if (cctx) ZSTD_freeCCtx(cctx);
    }
    // The compression context is created once and reused for every chunk. packed grows to the
    // largest compression bound seen and is kept, so encoding allocates nothing after the first
    // chunk of the largest size.
    ZSTD_CCtx* cctx = nullptr;
    int level = 3;
    std::vector<std::uint8_t> packed;
    ZeroHash zeroHash;
};

// A failed context creation is not reported here; encode reports it as a Compression error on each
// call.
ChunkEncoder::ChunkEncoder(int compressionLevel) : s_(std::make_unique<State>()) {
    s_->level = compressionLevel;
    s_->cctx = ZSTD_createCCtx();
}

ChunkEncoder::~ChunkEncoder() = default;

ImageStatus ChunkEncoder::encode(std::span<const std::uint8_t> bytes, EncodedChunk& out) {
    State& s = *s_;
    // A chunk is 1 byte to kMaxChunkSize long, so its length fits the 32-bit fields of an entry.
    if (bytes.empty() || bytes.size() > kMaxChunkSize)
        return fail(ImageError::InvalidArgument, "A chunk holds 1 byte to 64 MiB.");
    if (!s.cctx) return fail(ImageError::Compression, "Cannot set up compression.");
    const auto length = static_cast<std::uint32_t>(bytes.size());
    out.size = length;
    if (allZero(bytes.data(), length)) {
        // Zero chunks are the common case of a disk; their hash is worked out once.
        out.kind = ChunkKind::Zeros;
        // A Zeros chunk carries no stored bytes; readers rebuild it from its length and check it
        // against this hash.
        out.hash = s.zeroHash.of(length);
        out.stored = {};
        return {};
    }
    out.hash = sha256(bytes);
    // packed is sized to the compression bound, so zstd never fails for lack of room.
    const std::size_t bound = ZSTD_compressBound(length);
    if (s.packed.size() < bound) s.packed.resize(bound);
    const std::size_t c =
        ZSTD_compressCCtx(s.cctx, s.packed.data(), s.packed.size(), bytes.data(), length, s.level);
    if (ZSTD_isError(c))
        return fail(ImageError::Compression,
                    std::string("Compression failed: ") + ZSTD_getErrorName(c));
    // Compression is kept only if it saves at least one byte; otherwise the input itself is stored
    // raw, matching the rule entryFits enforces (Zstd stored < length). out.stored then points
    // into packed, valid until the next encode, or into the caller's bytes.
    if (c < length) {
        out.kind = ChunkKind::Zstd;
        out.stored = {s.packed.data(), c};
    } else {
        out.kind = ChunkKind::Raw;
        out.stored = bytes;
    }
    return {};
}

// Bytes the encoder holds for reuse, for callers that account for memory.
std::size_t ChunkEncoder::bufferCapacity() const {
    return s_->packed.capacity() + (s_->cctx ? ZSTD_sizeof_CCtx(s_->cctx) : 0);
}

// ---- Writer ------------------------------------------------------------------------------

struct ImageWriter::State {
    ~State() {
        if (dctx) ZSTD_freeDCtx(dctx);
        if (fd >= 0) ::close(fd);
    }

    std::string path;
    int fd = -1;
    bool finished = false;
    ImageStatus failed; // sticky: once set, every call answers it
    ImageInfo info;
    std::unique_ptr<ChunkEncoder> encoder;
    ZSTD_DCtx* dctx = nullptr;       // checks chunks encoded elsewhere; made when first needed
    std::vector<std::uint8_t> chunk; // the chunk being filled (or checked)
    ZeroHash zeroHash;
    // Bytes of the current chunk already copied into chunk.
    std::size_t fill = 0;
    std::uint64_t index = 0; // the chunk being filled
    // Source bytes accepted so far through write and writeStoredChunk; write keeps this at or
    // below sourceSize.
    std::uint64_t fed = 0;
    std::uint64_t dataEnd = 0; // where the next stored chunk goes
    // Fed each table entry as it is written. Entries are written in index order, so its final
    // digest equals the digest of the table as it lies on disk.
    Hasher tableHash;
    WriterStats stats;

    // Failures after which the writer must stop are routed through here. A rejected stored chunk
    // or a call made in the wrong state returns its error without this and leaves the writer
    // usable.
    ImageStatus setFailed(ImageStatus s) {
        failed = s;
        return s;
    }
    ImageStatus ioFailure(const char* what) {
        return setFailed(
            fail(ImageError::Io, std::string(what) + " " + path + ": " + systemError(errno)));
    }

    // Encodes the filled part of chunk as chunk index, and tags an encoding error with that index.
    // fill goes back to 0 only after the chunk and its entry are written.
    ImageStatus flushChunk() {
        EncodedChunk e;
        if (ImageStatus st = encoder->encode({chunk.data(), fill}, e); !st) {
            st.chunk = index;
            return setFailed(st);
        }
        if (ImageStatus st = store(e); !st) return st;
        fill = 0;
        return {};
    }

    // Writes a checked chunk's frame and its table entry.
    ImageStatus store(const EncodedChunk& c) {
        TableEntry e;
        e.kind = static_cast<std::uint8_t>(c.kind);
        e.length = c.size;
        e.hash = c.hash;
        // A zero chunk gets an entry with offset and stored size 0 and adds nothing to the data
        // area.
        if (c.kind == ChunkKind::Zeros) {
            ++stats.zeroChunks;
        } else {
            e.offset = dataEnd;
            e.stored = static_cast<std::uint32_t>(c.stored.size());
            ++(c.kind == ChunkKind::Zstd ? stats.zstdChunks : stats.rawChunks);
            // The frame goes first, with the payload right behind it, both at dataEnd, which then
            // moves past them; this keeps stored chunks contiguous in index order as entryFits
            // demands.
            std::uint8_t frame[kFrameHeaderSize];
            encodeFrame(index, frame);
            if (!pwriteAll(fd, frame, sizeof frame, dataEnd) ||
                !pwriteAll(fd, c.stored.data(), e.stored, dataEnd + kFrameHeaderSize))
                return ioFailure("Cannot write");
            dataEnd += kFrameHeaderSize + e.stored;
        }
        std::uint8_t raw[kTableEntrySize];
        encodeEntry(e, raw);
        // The entry goes to its index's slot in the table. Slots are filled in order, which the
        // tableHash update after it relies on.
        if (!pwriteAll(fd, raw, sizeof raw, kTableOffset + index * kTableEntrySize))
            return ioFailure("Cannot write");
        tableHash.update(raw, sizeof raw);
        ++index;
        return {};
    }
};

ImageWriter::ImageWriter() = default;

// If the descriptor is still open and finish has not succeeded, the file is closed and unlinked,
// so an abandoned or failed image is not left behind under its name.
ImageWriter::~ImageWriter() {
    if (s_ && s_->fd >= 0 && !s_->finished) {
        ::close(s_->fd);
        s_->fd = -1;
        ::unlink(s_->path.c_str());
    }
}

// A writer makes one image. All arguments are checked first, and s_ is set only once the file
// exists, so a refused argument or a failed open leaves the writer unused.
ImageStatus ImageWriter::create(const std::string& path, std::uint64_t sourceSize,
                                const WriterOptions& options) {
    if (s_) return fail(ImageError::InvalidArgument, "The writer has already been used.");
    if (!isPowerOfTwo(options.chunkSize) || options.chunkSize < kMinChunkSize ||
        options.chunkSize > kMaxChunkSize)
        return fail(ImageError::InvalidArgument,
                    "The chunk size must be a power of two from 4 KiB to 64 MiB.");
    if (options.compressionLevel < 1 || options.compressionLevel > ZSTD_maxCLevel())
        return fail(ImageError::InvalidArgument, "The compression level is out of range.");
    if (sourceSize == 0) return fail(ImageError::InvalidArgument, "The source is empty.");

    auto s = std::make_unique<State>();
    s->path = path;
    s->info.version = kImageVersion;
    s->info.sourceSize = sourceSize;
    s->info.chunkSize = options.chunkSize;
    s->info.chunkCount = chunkCountFor(sourceSize, options.chunkSize);
    // The data area starts right after a table of one entry per chunk.
    s->info.dataOffset = kTableOffset + s->info.chunkCount * kTableEntrySize;
    s->dataEnd = s->info.dataOffset;
    s->encoder = std::make_unique<ChunkEncoder>(options.compressionLevel);
    // The chunk buffer holds one full chunk; write copies into it until the chunk's length is
    // reached.
    s->chunk.resize(options.chunkSize);

    // O_EXCL refuses an existing path, so an image never overwrites a file; mode 0600 makes the
    // file readable and writable by its owner only.
    s->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (s->fd < 0) return fail(ImageError::Io, "Cannot create " + path + ": " + systemError(errno));
    // From here on s_ is set, so if anything below fails, the destructor removes the file.
    s_ = std::move(s);
    // The header without the finished flag, so that the file of a writer that dies is
    // recognised as an unfinished image; the table is a hole until its entries are written.
    std::uint8_t header[kHeaderSize];
    encodeHeader(s_->info, Sha256{}, header);
    // ftruncate makes the file end at dataOffset. The table slots therefore exist as zero bytes
    // before any entry is written, and the first frame lands at dataOffset.
    if (!pwriteAll(s_->fd, header, sizeof header, 0) ||
        ::ftruncate(s_->fd, static_cast<off_t>(s_->info.dataOffset)) != 0)
        return s_->ioFailure("Cannot write");
    return {};
}

ImageStatus ImageWriter::write(std::span<const std::uint8_t> bytes) {
    if (!s_) return fail(ImageError::InvalidArgument, "No image has been created.");
    State& s = *s_;
    if (!s.failed.ok()) return s.failed;
    if (s.finished) return fail(ImageError::InvalidArgument, "The image is already finished.");
    // fed never exceeds sourceSize, so this subtraction does not wrap. An oversized write is
    // refused whole, before any byte is copied, and it stops the writer.
    if (bytes.size() > s.info.sourceSize - s.fed)
        return s.setFailed(
            fail(ImageError::WrongInputSize, "More bytes were given than the source size."));
    while (!bytes.empty()) {
        // want is what the current chunk still lacks. With 4 MiB chunks, writing 6 MiB into an
        // empty chunk copies 4 MiB, flushes chunk 0, then copies 2 MiB into chunk 1 and returns
        // with fill at 2 MiB.
        const std::size_t want = chunkLength(s.info, s.index) - s.fill;
        const std::size_t n = std::min(want, bytes.size());
        std::memcpy(s.chunk.data() + s.fill, bytes.data(), n);
        s.fill += n;
        s.fed += n;
        bytes = bytes.subspan(n);
        // The last chunk is flushed as soon as its shorter length is reached, so once fed equals
        // sourceSize no partial chunk is left for finish.
        if (s.fill == chunkLength(s.info, s.index))
            if (ImageStatus st = s.flushChunk(); !st) return st;
    }
    return {};
}

// Calling finish again after a success returns ok, and a short byte count stops the writer. The
// header written here carries the finished flag, endOffset and the table digest, all of which
// readers check.
ImageStatus ImageWriter::finish() {
    if (!s_) return fail(ImageError::InvalidArgument, "No image has been created.");
    State& s = *s_;
    if (!s.failed.ok()) return s.failed;
    if (s.finished) return {};
    if (s.fed != s.info.sourceSize)
        return s.setFailed(
            fail(ImageError::WrongInputSize, "Fewer bytes were given than the source size."));
    s.info.flags = kFlagFinished;
    s.info.endOffset = s.dataEnd;
    std::uint8_t header[kHeaderSize];
    encodeHeader(s.info, s.tableHash.final(), header);
    // Chunks and table reach the disk before the header that declares them finished.
    if (::fdatasync(s.fd) != 0) return s.ioFailure("Cannot write");
    if (!pwriteAll(s.fd, header, sizeof header, 0)) return s.ioFailure("Cannot write");
    // The second sync makes the finished header durable before finish reports success.
    if (::fsync(s.fd) != 0) return s.ioFailure("Cannot write");
    // A failing close counts as a failed write. fd is cleared before reporting, so the destructor
    // does not close the descriptor again.
    if (::close(s.fd) != 0) {
        s.fd = -1;
        return s.ioFailure("Cannot write");
    }
    s.fd = -1;
    s.finished = true;
    // The image ends at the last stored frame, so the file size equals endOffset.
    s.stats.fileSize = s.dataEnd;
    return {};
}

// Stores an already encoded chunk as the next chunk without encoding it again. This is allowed
// only between whole chunks (fill 0). The chunk is first checked fully: its length, its kind's
// rules and its hash, and a Zstd chunk is decompressed into the chunk buffer for the hash. A
// rejected chunk returns ChunkCorrupt without making the writer fail.
ImageStatus ImageWriter::writeStoredChunk(ChunkKind kind, std::uint32_t uncompressedSize,
                                          const Sha256& hash,
                                          std::span<const std::uint8_t> stored) {
    if (!s_) return fail(ImageError::InvalidArgument, "No image has been created.");
    State& s = *s_;
    if (!s.failed.ok()) return s.failed;
    if (s.finished) return fail(ImageError::InvalidArgument, "The image is already finished.");
    if (s.fill != 0) return fail(ImageError::InvalidArgument, "A chunk is half written.", s.index);
    if (s.index >= s.info.chunkCount)
        return fail(ImageError::WrongInputSize, "The image has all its chunks already.", s.index);
    const std::uint32_t length = chunkLength(s.info, s.index);
    const auto corrupt = [&](const char* what) {
        return fail(ImageError::ChunkCorrupt, "Chunk " + std::to_string(s.index) + " " + what + ".",
                    s.index);
    };
    if (uncompressedSize != length) return corrupt("does not have the chunk's size");
    switch (kind) {
    case ChunkKind::Zeros:
        if (!stored.empty()) return corrupt("of zeros carries bytes");
        if (hash != s.zeroHash.of(length)) return corrupt("does not match its hash");
        break;
    case ChunkKind::Raw:
        if (stored.size() != length) return corrupt("does not have the chunk's size");
        if (sha256(stored) != hash) return corrupt("does not match its hash");
        break;
    case ChunkKind::Zstd: {
        // The same rule as entryFits: a Zstd chunk must be shorter than its data.
        if (stored.empty() || stored.size() >= length) return corrupt("is not a compressed chunk");
        if (!s.dctx) s.dctx = ZSTD_createDCtx();
        if (!s.dctx) return fail(ImageError::Io, "Cannot set up decompression.");
        // The chunk buffer is free to decompress into, since fill is 0.
        const std::size_t n = ZSTD_decompressDCtx(s.dctx, s.chunk.data(), s.chunk.size(),
                                                  stored.data(), stored.size());
        if (ZSTD_isError(n) || n != length) return corrupt("does not decompress");
        if (sha256({s.chunk.data(), length}) != hash) return corrupt("does not match its hash");
        break;
    }
    default:
        return fail(ImageError::InvalidArgument, "Unknown chunk kind.", s.index);
    }
    // store advances index; fed grows by the chunk's length so that write's size check and
    // finish's count include it.
    if (ImageStatus st = s.store(EncodedChunk{kind, length, hash, stored}); !st) return st;
    s.fed += length;
    return {};
}

WriterStats ImageWriter::stats() const {
    return s_ ? s_->stats : WriterStats{};
}

// Memory held for reuse: the chunk buffer, the encoder's buffers and the decompression context if
// one was made.
std::size_t ImageWriter::bufferCapacity() const {
    if (!s_) return 0;
    return s_->chunk.capacity() + s_->encoder->bufferCapacity() +
           (s_->dctx ? ZSTD_sizeof_DCtx(s_->dctx) : 0);
}

// ---- Reader ------------------------------------------------------------------------------

struct ImageReader::State {
    ~State() {
        if (dctx) ZSTD_freeDCtx(dctx);
        if (fd >= 0) ::close(fd);
    }

    std::string path;
    int fd = -1;
    ImageInfo info;
    // The next chunk that next will hand out.
    std::uint64_t index = 0;
    ZSTD_DCtx* dctx = nullptr;
    // chunk receives decompressed or zeroed bytes and packed receives a frame header with its
    // stored bytes; both stay empty until the first call to next.
    std::vector<std::uint8_t> chunk;
    std::vector<std::uint8_t> packed;
    // The hash of a zero chunk of the full length, once one was read.
    Sha256 zeroHash{};
    bool haveZeroHash = false;

    ImageStatus ioFailure(const char* what) const {
        return fail(ImageError::Io, std::string(what) + " " + path + ": " + systemError(errno));
    }
    ImageStatus chunkFailure(ImageError error, const std::string& what) const {
        return fail(error,
                    "Chunk " + std::to_string(index) + " of " + path + " " + what +
                        ": the image is damaged.",
                    index);
    }
};

ImageReader::ImageReader() = default;
ImageReader::~ImageReader() = default;

// A reader with nothing open answers a default ImageInfo instead of failing.
const ImageInfo& ImageReader::info() const {
    static const ImageInfo none;
    return s_ ? s_->info : none;
}

// Also true when nothing is open, so a loop on atEnd stops at once.
bool ImageReader::atEnd() const {
    return !s_ || s_->index >= s_->info.chunkCount;
}

std::size_t ImageReader::bufferCapacity() const {
    if (!s_) return 0;
    return s_->chunk.capacity() + s_->packed.capacity() +
           (s_->dctx ? ZSTD_sizeof_DCtx(s_->dctx) : 0);
}

// Fully checks an image before any chunk is read: the header, that the table is all there, the
// table's digest, that its entries describe a gapless layout ending at endOffset, and that the
// file is exactly endOffset bytes long. s_ is replaced only when all of this passes; on failure
// the new state closes its descriptor and any image already open stays open.
ImageStatus ImageReader::open(const std::string& path) {
    auto s = std::make_unique<State>();
    s->path = path;
    ImageStatus opened;
    s->fd = openRegularFile(path, opened);
    if (s->fd < 0) return opened;
    struct stat st {};
    if (::fstat(s->fd, &st) != 0) return s->ioFailure("Cannot read");
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);

    std::uint8_t h[kHeaderSize] = {};
    // A file shorter than a header gives a short count, not an error; parseHeader then judges it
    // from the bytes present.
    const ssize_t got = preadAll(s->fd, h, sizeof h, 0);
    if (got < 0) return s->ioFailure("Cannot read");
    ImageInfo& info = s->info;
    Sha256 recorded;
    if (ImageStatus hs = parseHeader(h, static_cast<std::size_t>(got), path, info, recorded); !hs)
        return hs;
    // Checked before the table is read, so a short table is reported as truncation.
    if (fileSize < info.dataOffset)
        return fail(ImageError::Truncated, path + " is cut short: its chunk table is incomplete.");

    // One pass over the table: its digest, and whether its entries describe the layout.
    Hasher tableHash;
    // Reading a block at a time keeps memory bounded whatever the chunk count.
    std::vector<std::uint8_t> block(kTableBlockEntries * kTableEntrySize);
    std::uint64_t expectedOffset = info.dataOffset;
    std::string inconsistency;
    // Entries keep being hashed after the first bad one, and only the first inconsistency is kept,
    // so a damaged table is reported as TableCorrupt ahead of TableInconsistent.
    for (std::uint64_t i = 0; i < info.chunkCount; i += kTableBlockEntries) {
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>(kTableBlockEntries, info.chunkCount - i));
        const std::size_t bytes = count * kTableEntrySize;
        const ssize_t r = preadAll(s->fd, block.data(), bytes, kTableOffset + i * kTableEntrySize);
        if (r < 0) return s->ioFailure("Cannot read");
        if (static_cast<std::size_t>(r) != bytes)
            return fail(ImageError::Truncated,
                        path + " is cut short: its chunk table is incomplete.");
        tableHash.update(block.data(), bytes);
        for (std::size_t k = 0; k < count && inconsistency.empty(); ++k)
            if (!entryFits(info, i + k, decodeEntry(block.data() + k * kTableEntrySize),
                           expectedOffset))
                inconsistency = "The chunk table of " + path + " is not valid at chunk " +
                                std::to_string(i + k) + ".";
    }
    if (tableHash.final() != recorded)
        return fail(ImageError::TableCorrupt, "The chunk table of " + path + " is damaged.");
    if (!inconsistency.empty()) return fail(ImageError::TableInconsistent, inconsistency);
    // After the last entry, expectedOffset is where the data should end, and it must be exactly
    // endOffset.
    if (expectedOffset != info.endOffset)
        return fail(ImageError::TableInconsistent,
                    "The chunk table of " + path + " does not match the image's length.");
    if (fileSize < info.endOffset)
        return fail(ImageError::Truncated, path + " is cut short: chunks are missing.");
    if (fileSize > info.endOffset)
        return fail(ImageError::TrailingData,
                    path + " holds more bytes after its last chunk than its table describes.");

    // The decompression context is created only after every check has passed.
    s->dctx = ZSTD_createDCtx();
    if (!s->dctx) return fail(ImageError::Io, "Cannot set up decompression.");
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(s->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    s_ = std::move(s);
    return {};
}

// Hands out chunks in index order; the returned bytes point into the reader's buffers and stay
// valid only until the next call. Each entry is read again from the file rather than kept, so
// memory does not grow with the chunk count.
ImageStatus ImageReader::next(ImageChunk& chunk) {
    if (!s_) return fail(ImageError::InvalidArgument, "No image is open.");
    State& s = *s_;
    if (s.index >= s.info.chunkCount)
        return fail(ImageError::InvalidArgument, "The image has no more chunks.");
    if (s.chunk.empty()) { // set up on the first chunk, so that a check of the table is cheap
        s.chunk.resize(s.info.chunkSize);
        s.packed.resize(kFrameHeaderSize + storedBound(s.info.chunkSize));
    }

    std::uint8_t raw[kTableEntrySize];
    const ssize_t r = preadAll(s.fd, raw, sizeof raw, kTableOffset + s.index * kTableEntrySize);
    if (r < 0) return s.ioFailure("Cannot read");
    if (static_cast<std::size_t>(r) != sizeof raw)
        return fail(ImageError::Truncated, s.path + " is cut short.", s.index);
    // The table was checked when the image was opened; these bounds only keep a file changed
    // since then from overrunning the buffers.
    const TableEntry e = decodeEntry(raw);
    const std::uint32_t length = chunkLength(s.info, s.index);
    // e.stored is bounded by the buffer, so the frame read below cannot overrun packed.
    if (e.length != length || e.stored > s.packed.size() - kFrameHeaderSize)
        return fail(ImageError::TableInconsistent,
                    "The chunk table of " + s.path + " changed while it was read.", s.index);

    const std::uint8_t* bytes = s.chunk.data();
    const auto kind = static_cast<ChunkKind>(e.kind);
    if (kind == ChunkKind::Zeros) {
        std::memset(s.chunk.data(), 0, length);
        Sha256 zero;
        // Only the full-length zero hash is cached; the shorter last chunk, of which there is at
        // most one, is hashed each time.
        if (length != s.info.chunkSize)
            zero = sha256({s.chunk.data(), length});
        else {
            if (!s.haveZeroHash) s.zeroHash = sha256({s.chunk.data(), length});
            s.haveZeroHash = true;
            zero = s.zeroHash;
        }
        if (zero != e.hash)
            return s.chunkFailure(ImageError::ChunkCorrupt, "does not match its hash");
    } else {
        const std::size_t want = kFrameHeaderSize + e.stored;
        // The frame header and the stored bytes are read in one call from the entry's offset.
        const ssize_t got = preadAll(s.fd, s.packed.data(), want, e.offset);
        if (got < 0) return s.ioFailure("Cannot read");
        if (static_cast<std::size_t>(got) != want)
            return fail(ImageError::Truncated, s.path + " is cut short: chunks are missing.",
                        s.index);
        // Magic and index are checked before decompressing, so bytes that belong elsewhere are
        // reported as out of place rather than as corrupt.
        if (std::memcmp(s.packed.data(), kFrameMagic, sizeof kFrameMagic) != 0 ||
            get32(s.packed.data() + 4) != 0)
            return s.chunkFailure(ImageError::ChunkOutOfPlace, "is not where its table says");
        if (get64(s.packed.data() + 8) != s.index)
            return s.chunkFailure(ImageError::ChunkOutOfPlace,
                                  "holds chunk " + std::to_string(get64(s.packed.data() + 8)));
        const std::uint8_t* payload = s.packed.data() + kFrameHeaderSize;
        if (kind == ChunkKind::Raw) {
            // Raw bytes are handed out straight from packed, without a copy.
            bytes = payload;
        } else if (kind == ChunkKind::Zstd) {
            // n must be the chunk's exact length; any other output size means the stored bytes do
            // not decompress to this chunk.
            const std::size_t n =
                ZSTD_decompressDCtx(s.dctx, s.chunk.data(), s.chunk.size(), payload, e.stored);
            if (ZSTD_isError(n) || n != length)
                return s.chunkFailure(ImageError::ChunkCorrupt, "does not decompress");
        } else {
            return fail(ImageError::TableInconsistent,
                        "The chunk table of " + s.path + " changed while it was read.", s.index);
        }
        if (sha256({bytes, length}) != e.hash)
            return s.chunkFailure(ImageError::ChunkCorrupt, "does not match its hash");
    }
    // index moves on only after the chunk passed, so a failed chunk is the one the next call reads
    // again.
    chunk.index = s.index;
    chunk.kind = kind;
    chunk.bytes = {bytes, length};
    ++s.index;
    return {};
}

// ---- Stream reader -----------------------------------------------------------------------

struct ImageStreamReader::State {
    ~State() {
        if (dctx) ZSTD_freeDCtx(dctx);
    }

    std::string name;
    // 0 means the file's size is not known; otherwise the header's endOffset must equal it.
    std::uint64_t expectedFileSize = 0;
    ImageStatus failed;
    ImageInfo info;
    Sha256 tableDigest{};
    bool headerChecked = false;
    bool tableChecked = false;
    std::uint64_t fed = 0;           // bytes of the file taken so far
    std::vector<std::uint8_t> table; // raw table, kept until it is checked
    std::vector<TableEntry> entries;
    // Collects the header, then each frame in turn, and is cleared after each one is used.
    std::vector<std::uint8_t> pending; // header, or the frame being collected
    std::uint64_t index = 0;           // the next chunk to hand out
    ZSTD_DCtx* dctx = nullptr;
    std::vector<std::uint8_t> chunk;
    ZeroHash zeroHash;

    ImageStatus setFailed(ImageStatus st) {
        failed = st;
        return st;
    }
    ImageStatus chunkFailure(ImageError error, const std::string& what) {
        return setFailed(fail(error,
                              "Chunk " + std::to_string(index) + " of " + name + " " + what +
                                  ": the image is damaged.",
                              index));
    }

    // Runs once pending holds a full header. The chunk cap bounds the table this reader keeps in
    // memory, and the reserve lets the table arrive without reallocation.
    ImageStatus checkHeader() {
        if (ImageStatus st = parseHeader(pending.data(), pending.size(), name, info, tableDigest);
            !st)
            return setFailed(st);
        if (info.chunkCount > kMaxStreamTableEntries)
            return setFailed(fail(ImageError::InvalidArgument,
                                  name + " has more chunks than can be read over the network."));
        if (expectedFileSize != 0 && expectedFileSize != info.endOffset)
            return setFailed(fail(ImageError::HeaderCorrupt,
                                  "The header of " + name + " does not match the file's size."));
        headerChecked = true;
        pending.clear();
        table.reserve(static_cast<std::size_t>(info.chunkCount * kTableEntrySize));
        return {};
    }

    // Runs once the whole table has arrived: it checks the digest, then every entry in order under
    // the same layout rules as the file reader. The raw table is then freed by swapping with an
    // empty vector, and only the decoded entries are kept.
    ImageStatus checkTable() {
        if (sha256(table) != tableDigest)
            return setFailed(
                fail(ImageError::TableCorrupt, "The chunk table of " + name + " is damaged."));
        entries.reserve(static_cast<std::size_t>(info.chunkCount));
        std::uint64_t expectedOffset = info.dataOffset;
        for (std::uint64_t i = 0; i < info.chunkCount; ++i) {
            entries.push_back(decodeEntry(table.data() + i * kTableEntrySize));
            if (!entryFits(info, i, entries.back(), expectedOffset))
                return setFailed(fail(ImageError::TableInconsistent, "The chunk table of " + name +
                                                                         " is not valid at chunk " +
                                                                         std::to_string(i) + "."));
        }
        if (expectedOffset != info.endOffset)
            return setFailed(
                fail(ImageError::TableInconsistent,
                     "The chunk table of " + name + " does not match the image's length."));
        std::vector<std::uint8_t>().swap(table);
        dctx = ZSTD_createDCtx();
        if (!dctx) return setFailed(fail(ImageError::Io, "Cannot set up decompression."));
        chunk.resize(info.chunkSize);
        tableChecked = true;
        return {};
    }

    // Hands out the zero chunks up to the next stored one.
    ImageStatus zeros(const ChunkSink& sink) {
        // Called after the table and after each frame, so each zero chunk is handed out as soon as
        // the chunks before it are; trailing zero chunks go out together with the last frame and
        // need no bytes of their own.
        while (index < info.chunkCount &&
               entries[index].kind == static_cast<std::uint8_t>(ChunkKind::Zeros)) {
            const std::uint32_t length = entries[index].length;
            if (zeroHash.of(length) != entries[index].hash)
                return chunkFailure(ImageError::ChunkCorrupt, "does not match its hash");
            std::memset(chunk.data(), 0, length);
            if (ImageStatus st = hand(ChunkKind::Zeros, {chunk.data(), length}, sink); !st)
                return st;
        }
        return {};
    }

    // A sink error becomes the reader's sticky failure and index does not advance. The bytes given
    // to the sink live in buffers the reader reuses, so a sink must copy whatever it keeps.
    ImageStatus hand(ChunkKind kind, std::span<const std::uint8_t> bytes, const ChunkSink& sink) {
        ImageChunk c;
        c.index = index;
        c.kind = kind;
        c.bytes = bytes;
        if (ImageStatus st = sink(c); !st) return setFailed(st);
        ++index;
        return {};
    }

    // The frame in `pending` (frame header and stored bytes) is complete.
    ImageStatus frame(const ChunkSink& sink) {
        // pending holds exactly kFrameHeaderSize + e.stored bytes, collected by feed for
        // entries[index], which is not a Zeros entry because zeros() already handed those out.
        const TableEntry& e = entries[index];
        const std::uint8_t* f = pending.data();
        if (std::memcmp(f, kFrameMagic, sizeof kFrameMagic) != 0 || get32(f + 4) != 0)
            return chunkFailure(ImageError::ChunkOutOfPlace, "is not where its table says");
        if (get64(f + 8) != index)
            return chunkFailure(ImageError::ChunkOutOfPlace,
                                "holds chunk " + std::to_string(get64(f + 8)));
        const std::uint8_t* payload = f + kFrameHeaderSize;
        std::span<const std::uint8_t> bytes;
        const auto kind = static_cast<ChunkKind>(e.kind);
        // Only Raw and Zstd reach here: checkTable refused any other kind and zeros() consumed the
        // Zeros entries.
        if (kind == ChunkKind::Raw) {
            // For Raw, stored equals length, as entryFits checked, so the payload is the whole
            // chunk.
            bytes = {payload, e.length};
        } else {
            const std::size_t n =
                ZSTD_decompressDCtx(dctx, chunk.data(), chunk.size(), payload, e.stored);
            if (ZSTD_isError(n) || n != e.length)
                return chunkFailure(ImageError::ChunkCorrupt, "does not decompress");
            bytes = {chunk.data(), e.length};
        }
        if (sha256(bytes) != e.hash)
            return chunkFailure(ImageError::ChunkCorrupt, "does not match its hash");
        if (ImageStatus st = hand(kind, bytes, sink); !st) return st;
        // pending is cleared only after the sink has returned, since Raw bytes point into it.
        pending.clear();
        return zeros(sink);
    }
};

ImageStreamReader::ImageStreamReader(std::string name, std::uint64_t expectedFileSize)
    : s_(std::make_unique<State>()) {
    // The name appears in every message this reader returns.
    s_->name = std::move(name);
    s_->expectedFileSize = expectedFileSize;
}

ImageStreamReader::~ImageStreamReader() = default;

bool ImageStreamReader::tableChecked() const {
    return s_->tableChecked;
}

const ImageInfo& ImageStreamReader::info() const {
    return s_->info;
}

std::uint64_t ImageStreamReader::chunksDone() const {
    return s_->index;
}

std::uint64_t ImageStreamReader::bytesFed() const {
    return s_->fed;
}

// Takes the file in slices of any size split anywhere and advances a three-stage state machine:
// header, then table, then one frame per stored chunk. Chunks reach the sink during the call that
// completes them, so one call may complete none or many. Once anything fails, every later call
// returns that failure.
ImageStatus ImageStreamReader::feed(std::span<const std::uint8_t> bytes, const ChunkSink& sink) {
    State& s = *s_;
    if (!s.failed.ok()) return s.failed;
    // take appends to into what it still lacks, at most the bytes at hand, consumes them from
    // bytes and says whether into is now complete. With want 16 and 10 bytes already held, a
    // 100-byte slice gives up 6 bytes and leaves 94.
    const auto take = [&](std::vector<std::uint8_t>& into, std::size_t want) {
        const std::size_t n = std::min(want - into.size(), bytes.size());
        into.insert(into.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        s.fed += n;
        return into.size() == want;
    };
    while (!bytes.empty()) {
        if (!s.headerChecked) {
            // The magic is checked as soon as it is there, so that another file is refused
            // at once with the right error.
            if (!take(s.pending, kHeaderSize)) {
                // With at least the magic's length present and not matching, parseHeader refuses
                // the input now as NotAnImage instead of waiting for a full header.
                if (s.pending.size() >= sizeof kMagic &&
                    std::memcmp(s.pending.data(), kMagic, sizeof kMagic) != 0)
                    return s.setFailed(parseHeader(s.pending.data(), s.pending.size(), s.name,
                                                   s.info, s.tableDigest));
                return {};
            }
            if (ImageStatus st = s.checkHeader(); !st) return st;
        } else if (!s.tableChecked) {
            // The table is exactly chunkCount entries; the cap in checkHeader keeps this size
            // within the reader's memory bound.
            if (!take(s.table, static_cast<std::size_t>(s.info.chunkCount * kTableEntrySize)))
                return {};
            if (ImageStatus st = s.checkTable(); !st) return st;
            // Zero chunks at the start need no frame, so they are handed out right after the
            // table.
            if (ImageStatus st = s.zeros(sink); !st) return st;
        } else {
            // Once every chunk has been handed out, any further byte is trailing data.
            if (s.index >= s.info.chunkCount)
                return s.setFailed(fail(ImageError::TrailingData,
                                        s.name + " holds more bytes after its last chunk than "
                                                 "its table describes."));
            // Each stored chunk takes exactly its frame header and stored size from the stream, in
            // table order, because entryFits proved the frames are contiguous.
            const std::size_t want = kFrameHeaderSize + s.entries[s.index].stored;
            if (!take(s.pending, want)) return {};
            if (ImageStatus st = s.frame(sink); !st) return st;
        }
    }
    return {};
}

// Called after the last feed, it reports whatever was left incomplete: header, table or chunks. A
// stream holding fewer bytes than the magic is refused as not an image; one with the magic but no
// full header is reported as truncated.
ImageStatus ImageStreamReader::finish() {
    State& s = *s_;
    if (!s.failed.ok()) return s.failed;
    if (!s.headerChecked)
        return s.setFailed(
            s.pending.size() >= sizeof kMagic
                ? fail(ImageError::Truncated, s.name + " ends inside its header.")
                : parseHeader(s.pending.data(), s.pending.size(), s.name, s.info, s.tableDigest));
    if (!s.tableChecked)
        return s.setFailed(
            fail(ImageError::Truncated, s.name + " is cut short: its chunk table is incomplete."));
    if (s.index < s.info.chunkCount)
        return s.setFailed(
            fail(ImageError::Truncated, s.name + " is cut short: chunks are missing.", s.index));
    return {};
}

// A quick check from the header alone: the header must parse and the file size must equal
// endOffset. Neither the table nor the chunks are read.
ImageStatus checkImageHeader(const std::string& path) {
    ImageStatus status;
    const int fd = openRegularFile(path, status);
    if (fd < 0) return status;
    struct stat st {};
    std::uint8_t h[kHeaderSize] = {};
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0) got = preadAll(fd, h, sizeof h, 0);
    // errno is saved before close, which may change it; if fstat failed, got stays -1 and fstat's
    // errno is reported.
    const int error = errno;
    ::close(fd);
    if (got < 0) return fail(ImageError::Io, "Cannot read " + path + ": " + systemError(error));
    ImageInfo info;
    Sha256 recorded;
    if (ImageStatus hs = parseHeader(h, static_cast<std::size_t>(got), path, info, recorded); !hs)
        return hs;
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    if (fileSize < info.endOffset)
        return fail(ImageError::Truncated, path + " is cut short: chunks are missing.");
    if (fileSize > info.endOffset)
        return fail(ImageError::TrailingData,
                    path + " holds more bytes after its last chunk than its table describes.");
    return {};
}

// ImageReader::open does the full table check, and with readAllChunks every chunk is also read and
// checked against its hash. info is filled once the image has opened, even if a chunk check fails
// afterwards.
ImageStatus checkImage(const std::string& path, bool readAllChunks, ImageInfo* info) {
    ImageReader reader;
    if (ImageStatus s = reader.open(path); !s) return s;
    if (info) *info = reader.info();
    ImageChunk chunk;
    while (readAllChunks && !reader.atEnd())
        if (ImageStatus s = reader.next(chunk); !s) return s;
    return {};
}

} // namespace kes::imaging
