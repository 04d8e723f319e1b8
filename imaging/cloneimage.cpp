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

constexpr char kMagic[8] = {'K', 'S', 'T', 'C', 'L', 'O', 'N', 'E'};
constexpr char kFrameMagic[4] = {'K', 'C', 'H', 'K'};
constexpr std::uint64_t kTableOffset = kHeaderSize;
constexpr std::size_t kHeaderDigestAt = 96;
constexpr std::size_t kTableDigestAt = 64;
constexpr std::size_t kTableBlockEntries = 1024; // entries read at a time when checking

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

bool allZero(const std::uint8_t* p, std::size_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

bool isPowerOfTwo(std::uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Incremental SHA-256.
class Hasher {
public:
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

ImageStatus fail(ImageError error, std::string message, std::uint64_t chunk = 0) {
    return ImageStatus{error, chunk, std::move(message)};
}

std::string systemError(int err) {
    return std::strerror(err);
}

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

std::uint64_t chunkCountFor(std::uint64_t sourceSize, std::uint32_t chunkSize) {
    return sourceSize / chunkSize + (sourceSize % chunkSize ? 1 : 0);
}

std::uint32_t chunkLength(const ImageInfo& info, std::uint64_t index) {
    const std::uint64_t start = index * info.chunkSize;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(info.chunkSize, info.sourceSize - start));
}

// The largest stored size a valid chunk of the given length may have.
std::size_t storedBound(std::uint32_t chunkSize) {
    return std::max<std::size_t>(ZSTD_compressBound(chunkSize), chunkSize);
}

struct TableEntry {
    std::uint8_t kind = 0;
    std::uint32_t length = 0;
    std::uint64_t offset = 0;
    std::uint32_t stored = 0;
    Sha256 hash{};
    bool reservedClear = true;
};

void encodeEntry(const TableEntry& e, std::uint8_t* p) {
    std::memset(p, 0, kTableEntrySize);
    p[0] = e.kind;
    put32(p + 4, e.length);
    put64(p + 8, e.offset);
    put32(p + 16, e.stored);
    std::memcpy(p + 32, e.hash.data(), e.hash.size());
}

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

void encodeFrame(std::uint64_t index, std::uint8_t* p) {
    std::memcpy(p, kFrameMagic, sizeof kFrameMagic);
    put32(p + 4, 0);
    put64(p + 8, index);
}

} // namespace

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

Sha256 sha256(std::span<const std::uint8_t> bytes) {
    Sha256 out{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// ---- Writer ------------------------------------------------------------------------------

struct ImageWriter::State {
    ~State() {
        if (cctx) ZSTD_freeCCtx(cctx);
        if (fd >= 0) ::close(fd);
    }

    std::string path;
    int fd = -1;
    bool finished = false;
    ImageStatus failed; // sticky: once set, every call answers it
    ImageInfo info;
    int level = 3;
    ZSTD_CCtx* cctx = nullptr;
    std::vector<std::uint8_t> chunk;  // the chunk being filled
    std::vector<std::uint8_t> packed; // frame header and compressed bytes
    std::size_t fill = 0;
    std::uint64_t index = 0; // the chunk being filled
    std::uint64_t fed = 0;
    std::uint64_t dataEnd = 0; // where the next stored chunk goes
    Hasher tableHash;
    WriterStats stats;
    Sha256 zeroHash{}; // of a full-length zero chunk, once one was seen
    bool haveZeroHash = false;

    ImageStatus setFailed(ImageStatus s) {
        failed = s;
        return s;
    }
    ImageStatus ioFailure(const char* what) {
        return setFailed(
            fail(ImageError::Io, std::string(what) + " " + path + ": " + systemError(errno)));
    }

    ImageStatus flushChunk() {
        TableEntry e;
        e.length = static_cast<std::uint32_t>(fill);
        const std::uint8_t* payload = nullptr;
        if (allZero(chunk.data(), fill)) {
            // Zero chunks are the common case of a disk; their hash is worked out once.
            if (fill != info.chunkSize)
                e.hash = sha256({chunk.data(), fill});
            else {
                if (!haveZeroHash) zeroHash = sha256({chunk.data(), fill});
                haveZeroHash = true;
                e.hash = zeroHash;
            }
            e.kind = static_cast<std::uint8_t>(ChunkKind::Zeros);
            ++stats.zeroChunks;
        } else {
            e.hash = sha256({chunk.data(), fill});
            const std::size_t c =
                ZSTD_compressCCtx(cctx, packed.data() + kFrameHeaderSize,
                                  packed.size() - kFrameHeaderSize, chunk.data(), fill, level);
            if (ZSTD_isError(c))
                return setFailed(fail(ImageError::Compression,
                                      std::string("Compression failed: ") + ZSTD_getErrorName(c),
                                      index));
            e.offset = dataEnd;
            if (c < fill) {
                e.kind = static_cast<std::uint8_t>(ChunkKind::Zstd);
                e.stored = static_cast<std::uint32_t>(c);
                payload = packed.data() + kFrameHeaderSize;
                ++stats.zstdChunks;
            } else {
                e.kind = static_cast<std::uint8_t>(ChunkKind::Raw);
                e.stored = e.length;
                payload = chunk.data();
                ++stats.rawChunks;
            }
            encodeFrame(index, packed.data());
            if (!pwriteAll(fd, packed.data(), kFrameHeaderSize, dataEnd) ||
                !pwriteAll(fd, payload, e.stored, dataEnd + kFrameHeaderSize))
                return ioFailure("Cannot write");
            dataEnd += kFrameHeaderSize + e.stored;
        }
        std::uint8_t raw[kTableEntrySize];
        encodeEntry(e, raw);
        if (!pwriteAll(fd, raw, sizeof raw, kTableOffset + index * kTableEntrySize))
            return ioFailure("Cannot write");
        tableHash.update(raw, sizeof raw);
        ++index;
        fill = 0;
        return {};
    }
};

ImageWriter::ImageWriter() = default;

ImageWriter::~ImageWriter() {
    if (s_ && s_->fd >= 0 && !s_->finished) {
        ::close(s_->fd);
        s_->fd = -1;
        ::unlink(s_->path.c_str());
    }
}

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
    s->level = options.compressionLevel;
    s->info.version = kImageVersion;
    s->info.sourceSize = sourceSize;
    s->info.chunkSize = options.chunkSize;
    s->info.chunkCount = chunkCountFor(sourceSize, options.chunkSize);
    s->info.dataOffset = kTableOffset + s->info.chunkCount * kTableEntrySize;
    s->dataEnd = s->info.dataOffset;
    s->cctx = ZSTD_createCCtx();
    if (!s->cctx) return fail(ImageError::Compression, "Cannot set up compression.");
    s->chunk.resize(options.chunkSize);
    s->packed.resize(kFrameHeaderSize + storedBound(options.chunkSize));

    s->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (s->fd < 0) return fail(ImageError::Io, "Cannot create " + path + ": " + systemError(errno));
    s_ = std::move(s);
    // The header without the finished flag, so that the file of a writer that dies is
    // recognised as an unfinished image; the table is a hole until its entries are written.
    std::uint8_t header[kHeaderSize];
    encodeHeader(s_->info, Sha256{}, header);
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
    if (bytes.size() > s.info.sourceSize - s.fed)
        return s.setFailed(
            fail(ImageError::WrongInputSize, "More bytes were given than the source size."));
    while (!bytes.empty()) {
        const std::size_t want = chunkLength(s.info, s.index) - s.fill;
        const std::size_t n = std::min(want, bytes.size());
        std::memcpy(s.chunk.data() + s.fill, bytes.data(), n);
        s.fill += n;
        s.fed += n;
        bytes = bytes.subspan(n);
        if (s.fill == chunkLength(s.info, s.index))
            if (ImageStatus st = s.flushChunk(); !st) return st;
    }
    return {};
}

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
    if (::fsync(s.fd) != 0) return s.ioFailure("Cannot write");
    if (::close(s.fd) != 0) {
        s.fd = -1;
        return s.ioFailure("Cannot write");
    }
    s.fd = -1;
    s.finished = true;
    s.stats.fileSize = s.dataEnd;
    return {};
}

WriterStats ImageWriter::stats() const {
    return s_ ? s_->stats : WriterStats{};
}

std::size_t ImageWriter::bufferCapacity() const {
    if (!s_) return 0;
    return s_->chunk.capacity() + s_->packed.capacity() +
           (s_->cctx ? ZSTD_sizeof_CCtx(s_->cctx) : 0);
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
    std::uint64_t index = 0;
    ZSTD_DCtx* dctx = nullptr;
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

const ImageInfo& ImageReader::info() const {
    static const ImageInfo none;
    return s_ ? s_->info : none;
}

bool ImageReader::atEnd() const {
    return !s_ || s_->index >= s_->info.chunkCount;
}

std::size_t ImageReader::bufferCapacity() const {
    if (!s_) return 0;
    return s_->chunk.capacity() + s_->packed.capacity() +
           (s_->dctx ? ZSTD_sizeof_DCtx(s_->dctx) : 0);
}

ImageStatus ImageReader::open(const std::string& path) {
    auto s = std::make_unique<State>();
    s->path = path;
    s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s->fd < 0) return s->ioFailure("Cannot open");
    struct stat st {};
    if (::fstat(s->fd, &st) != 0) return s->ioFailure("Cannot read");
    if (!S_ISREG(st.st_mode)) return fail(ImageError::Io, path + " is not a file.");
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);

    std::uint8_t h[kHeaderSize] = {};
    const ssize_t got = preadAll(s->fd, h, sizeof h, 0);
    if (got < 0) return s->ioFailure("Cannot read");
    const auto have = static_cast<std::size_t>(got);
    if (have < sizeof kMagic || std::memcmp(h, kMagic, sizeof kMagic) != 0)
        return fail(ImageError::NotAnImage,
                    path + " is not a Kestrane clone image (it may have been made by another "
                           "imaging program).");
    if (have < 12) return fail(ImageError::Truncated, path + " ends inside its header.");
    ImageInfo& info = s->info;
    info.version = get16(h + 8);
    if (info.version != kImageVersion)
        return fail(ImageError::UnsupportedVersion, path + " is a clone image of format version " +
                                                        std::to_string(info.version) +
                                                        ", which this program cannot read.");
    if (have < kHeaderSize) return fail(ImageError::Truncated, path + " ends inside its header.");
    const std::string damagedHeader = "The header of " + path + " is damaged.";
    if (sha256({h, kHeaderDigestAt}) != [&] {
            Sha256 d;
            std::memcpy(d.data(), h + kHeaderDigestAt, d.size());
            return d;
        }())
        return fail(ImageError::HeaderCorrupt, damagedHeader);
    info.flags = get32(h + 12);
    info.sourceSize = get64(h + 16);
    info.chunkSize = get32(h + 24);
    info.chunkCount = get64(h + 32);
    info.dataOffset = get64(h + 48);
    info.endOffset = get64(h + 56);
    if (!(info.flags & kFlagFinished))
        return fail(ImageError::Unfinished,
                    path + " was never finished (the program writing it stopped).");
    if (info.flags & ~kFlagFinished)
        return fail(ImageError::UnsupportedVersion,
                    path + " uses features this program does not know.");
    if (get16(h + 10) != kHeaderSize || get32(h + 28) != kTableEntrySize ||
        get64(h + 40) != kTableOffset || !isPowerOfTwo(info.chunkSize) ||
        info.chunkSize < kMinChunkSize || info.chunkSize > kMaxChunkSize || info.sourceSize == 0 ||
        info.chunkCount != chunkCountFor(info.sourceSize, info.chunkSize) ||
        info.dataOffset != kTableOffset + info.chunkCount * kTableEntrySize ||
        info.endOffset < info.dataOffset)
        return fail(ImageError::HeaderCorrupt, damagedHeader);
    if (fileSize < info.dataOffset)
        return fail(ImageError::Truncated, path + " is cut short: its chunk table is incomplete.");

    // One pass over the table: its digest, and whether its entries describe the layout.
    Hasher tableHash;
    std::vector<std::uint8_t> block(kTableBlockEntries * kTableEntrySize);
    std::uint64_t expectedOffset = info.dataOffset;
    std::string inconsistency;
    const std::size_t bound = storedBound(info.chunkSize);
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
        if (!inconsistency.empty()) continue;
        for (std::size_t k = 0; k < count && inconsistency.empty(); ++k) {
            const std::uint64_t index = i + k;
            const TableEntry e = decodeEntry(block.data() + k * kTableEntrySize);
            const std::uint32_t length = chunkLength(info, index);
            bool good = e.reservedClear && e.length == length;
            switch (static_cast<ChunkKind>(e.kind)) {
            case ChunkKind::Zeros:
                good = good && e.offset == 0 && e.stored == 0;
                break;
            case ChunkKind::Raw:
                good = good && e.offset == expectedOffset && e.stored == length;
                break;
            case ChunkKind::Zstd:
                good = good && e.offset == expectedOffset && e.stored > 0 && e.stored < length &&
                       e.stored <= bound;
                break;
            default:
                good = false;
            }
            if (!good)
                inconsistency = "The chunk table of " + path + " is not valid at chunk " +
                                std::to_string(index) + ".";
            else if (e.kind != static_cast<std::uint8_t>(ChunkKind::Zeros))
                expectedOffset += kFrameHeaderSize + e.stored;
        }
    }
    Sha256 recorded;
    std::memcpy(recorded.data(), h + kTableDigestAt, recorded.size());
    if (tableHash.final() != recorded)
        return fail(ImageError::TableCorrupt, "The chunk table of " + path + " is damaged.");
    if (!inconsistency.empty()) return fail(ImageError::TableInconsistent, inconsistency);
    if (expectedOffset != info.endOffset)
        return fail(ImageError::TableInconsistent,
                    "The chunk table of " + path + " does not match the image's length.");
    if (fileSize < info.endOffset)
        return fail(ImageError::Truncated, path + " is cut short: chunks are missing.");
    if (fileSize > info.endOffset)
        return fail(ImageError::TrailingData,
                    path + " holds more bytes after its last chunk than its table describes.");

    s->dctx = ZSTD_createDCtx();
    if (!s->dctx) return fail(ImageError::Io, "Cannot set up decompression.");
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(s->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    s_ = std::move(s);
    return {};
}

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
    if (e.length != length || e.stored > s.packed.size() - kFrameHeaderSize)
        return fail(ImageError::TableInconsistent,
                    "The chunk table of " + s.path + " changed while it was read.", s.index);

    const std::uint8_t* bytes = s.chunk.data();
    const auto kind = static_cast<ChunkKind>(e.kind);
    if (kind == ChunkKind::Zeros) {
        std::memset(s.chunk.data(), 0, length);
        Sha256 zero;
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
        const ssize_t got = preadAll(s.fd, s.packed.data(), want, e.offset);
        if (got < 0) return s.ioFailure("Cannot read");
        if (static_cast<std::size_t>(got) != want)
            return fail(ImageError::Truncated, s.path + " is cut short: chunks are missing.",
                        s.index);
        if (std::memcmp(s.packed.data(), kFrameMagic, sizeof kFrameMagic) != 0 ||
            get32(s.packed.data() + 4) != 0)
            return s.chunkFailure(ImageError::ChunkOutOfPlace, "is not where its table says");
        if (get64(s.packed.data() + 8) != s.index)
            return s.chunkFailure(ImageError::ChunkOutOfPlace,
                                  "holds chunk " + std::to_string(get64(s.packed.data() + 8)));
        const std::uint8_t* payload = s.packed.data() + kFrameHeaderSize;
        if (kind == ChunkKind::Raw) {
            bytes = payload;
        } else if (kind == ChunkKind::Zstd) {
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
    chunk.index = s.index;
    chunk.kind = kind;
    chunk.bytes = {bytes, length};
    ++s.index;
    return {};
}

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
