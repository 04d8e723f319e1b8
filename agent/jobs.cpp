/*
 * Carries out one job order from the engine on one of this PC's disks and reports how it went.
 * runJob refuses steps it cannot do, finds the disk by serial and size, then dispatches on "type".
 * clone writes a streamed image to the disk, capture reads the disk and sends encoded chunks back,
 * dispose erases it through the drive's own command and/or overwrite passes with read-back, and
 * install runs a script. Every job reports through one ProgressReporter, which throttles Progress
 * messages and latches a broken connection, and each ends in a JobOutcome whose toJson forms the
 * reply. A JSON error anywhere in the order becomes a failed outcome.
 */
#include "agent/jobs.h"

#include "imaging/cloneimage.h"
#include "imaging/disposalpattern.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace kes::agent {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace img = kes::imaging;

constexpr std::size_t kBlock = 4u * 1024 * 1024; // disposal and capture read/write unit

// errno is read here, so call this right after the failing call, before anything else can change
// it: "Cannot open the disk /dev/sdb" becomes "Cannot open the disk /dev/sdb: Permission denied.".
std::string sys(const std::string& what) {
    return what + ": " + std::strerror(errno) + ".";
}

JobOutcome failed(std::string error, std::uint64_t written = 0) {
    JobOutcome o;
    o.error = std::move(error);
    o.written = written;
    return o;
}

// connectionLost tells the caller that no reply can go back over this channel.
JobOutcome lost() {
    JobOutcome o;
    o.connectionLost = true;
    o.error = "The connection to the engine broke.";
    return o;
}

// Holds only references, so a Work must not outlive the objects runJob hands it.
struct Work {
    Channel& channel;
    const json& order; // the JOB message
    const Disk& disk;
    ProgressReporter& progress;
    const AgentSettings& settings;
};

// ---- Scripts -----------------------------------------------------------------------------

// Runs the script text with /bin/sh, the job's parameters in its environment; answers its
// exit status (128 + the signal when one ended it), or -1 when it could not be started.
int runScript(Work& job, const std::string& text, const std::string& stepName, std::string& error) {
    // TMPDIR is used only when it is set and not empty; mkstemp replaces the XXXXXX in place and
    // creates the file exclusively.
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrane-script-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        error = sys("Cannot write the script");
        return -1;
    }
    const bool written =
        pwriteAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0) &&
        ::fchmod(fd, 0700) == 0;
    ::close(fd);
    // On every failure the temporary file is removed before -1 is returned, just as it is after
    // the script ends.
    if (!written) {
        error = sys("Cannot write the script");
        ::unlink(path.c_str());
        return -1;
    }
    // String values pass as they are; any other JSON value passes as its JSON text (3 as "3", true
    // as "true").
    std::vector<std::pair<std::string, std::string>> env;
    if (job.order.contains("env") && job.order["env"].is_object())
        for (const auto& [key, value] : job.order["env"].items())
            env.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
    // Added last and set with overwrite, so it wins over an "env" entry of the same name.
    env.emplace_back("KESTRANE_DISK", job.disk.device);

    job.progress.step(stepName, 0);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = sys("Cannot start the script");
        ::unlink(path.c_str());
        return -1;
    }
    // In the child, _exit(127) is reached only when execl fails, and it skips the parent's exit
    // handlers and stdio buffers.
    if (pid == 0) {
        for (const auto& [key, value] : env)
            ::setenv(key.c_str(), value.c_str(), 1);
        ::execl("/bin/sh", "sh", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // Polls every 100 ms without blocking so that progress keeps flowing. With step total 0,
    // update(0) is not a step end, so a report goes out at most every 500 ms. The loop waits for
    // the script however long it runs, even after the connection is lost.
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            // 0x7f00 decodes below as a normal exit with status 127.
            status = 0x7f00; // cannot tell: reported as status 127
            break;
        }
        job.progress.update(0);
        ::usleep(100 * 1000);
    }
    ::unlink(path.c_str());
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A script killed by signal 9 answers 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

// ---- Clone -------------------------------------------------------------------------------

JobOutcome clone(Work& job) {
    const json& image = job.order.at("image");
    const std::string name = image.value("name", std::string("the image"));
    const std::uint64_t fileSize = image.value("fileSize", std::uint64_t{0});
    const std::uint64_t sourceSize = image.value("sourceSize", std::uint64_t{0});
    // Checked against the order's sourceSize before the disk is opened. The order may omit it (0),
    // so the image's own size is checked again on the first chunk.
    if (sourceSize > job.disk.size)
        return failed("The image " + name + " (" + std::to_string(sourceSize) +
                      " bytes) does not fit the disk " + job.disk.device + " (" +
                      std::to_string(job.disk.size) + " bytes).");
    Fd disk(::open(job.disk.device.c_str(), O_WRONLY | O_CLOEXEC));
    if (disk.get() < 0) return failed(sys("Cannot open the disk " + job.disk.device));

    img::ImageStreamReader reader(name, fileSize);
    std::uint64_t written = 0;
    if (!job.progress.step("Writing image", sourceSize)) return lost();
    const auto sink = [&](const img::ImageChunk& c) -> img::ImageStatus {
        const img::ImageInfo& info = reader.info();
        if (c.index == 0 && info.sourceSize > job.disk.size)
            return {img::ImageError::InvalidArgument, 0,
                    "The image " + name + " (" + std::to_string(info.sourceSize) +
                        " bytes) does not fit the disk " + job.disk.device + "."};
        // Each chunk lands at its index times the image's chunk size: index 3 with 4 MiB chunks is
        // written at 12 MiB.
        if (!pwriteAll(disk.get(), c.bytes.data(), c.bytes.size(), c.index * info.chunkSize))
            return {img::ImageError::Io, c.index, sys("Cannot write the disk " + job.disk.device)};
        written += c.bytes.size();
        job.progress.update(written);
        return {};
    };
    std::vector<std::uint8_t> payload;
    img::ImageStatus status;
    // Only ImageData and ImageEnd may arrive. A failed feed stops the loop with its status;
    // ImageEnd ends it with finish's result.
    for (;;) {
        std::uint8_t type = 0;
        if (!job.channel.receive(type, payload)) return lost();
        if (type == ImageData) {
            status = reader.feed(payload, sink);
            if (!status) break;
        } else if (type == ImageEnd) {
            status = reader.finish();
            break;
        } else {
            return lost(); // nothing else may come in the middle of an image
        }
        if (job.progress.lost()) return lost();
    }
    // The disk is flushed even after a failure, but a flush error replaces the status only when
    // the status was good, so the first error is the one reported.
    if (::fdatasync(disk.get()) != 0 && status)
        status = {img::ImageError::Io, 0, sys("Cannot write the disk " + job.disk.device)};
    // The message adds how many bytes reached the disk, since part of it may already be
    // overwritten.
    if (!status)
        return failed(status.message + " " + std::to_string(written) +
                          " bytes had been written to " + job.disk.device + ".",
                      written);
    job.progress.update(written);

    JobOutcome o;
    o.ok = true;
    o.written = written;
    // The post-deploy script runs only after the image is fully written; a nonzero exit fails the
    // job but keeps exitStatus and written.
    const std::string script = job.order.value("script", std::string());
    if (!script.empty()) {
        std::string error;
        const int exit = runScript(job, script, "Running the post-deploy script", error);
        if (job.progress.lost()) return lost();
        if (exit < 0) return failed(error, written);
        o.exitStatus = exit;
        if (exit != 0) {
            o.ok = false;
            o.error = "The post-deploy script ended with status " + std::to_string(exit) + ".";
        }
    }
    return o;
}

// ---- Capture -----------------------------------------------------------------------------

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

JobOutcome capture(Work& job) {
    const json& params = job.order.at("capture");
    const std::uint64_t chunkSize64 =
        params.value("chunkSize", std::uint64_t{img::kDefaultChunkSize});
    const int level = params.value("level", 1);
    // Must be a power of two within the limits: 4194304 passes the x & (x - 1) == 0 test, 3000000
    // does not.
    if (chunkSize64 < img::kMinChunkSize || chunkSize64 > img::kMaxChunkSize ||
        (chunkSize64 & (chunkSize64 - 1)) != 0)
        return failed("The chunk size " + std::to_string(chunkSize64) + " is not valid.");
    if (level < 1 || level > 19)
        return failed("The compression level " + std::to_string(level) + " is not valid.");
    const auto chunkSize = static_cast<std::uint32_t>(chunkSize64);
    Fd disk(::open(job.disk.device.c_str(), O_RDONLY | O_CLOEXEC));
    if (disk.get() < 0) return failed(sys("Cannot open the disk " + job.disk.device));
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(disk.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    const std::uint64_t size = job.disk.size;
    // Rounded up: a 10 MiB disk in 4 MiB chunks gives 3 chunks, the last of 2 MiB.
    const std::uint64_t chunks = size / chunkSize + (size % chunkSize ? 1 : 0);
    if (!job.channel.send(CaptureBegin,
                          json{{"sourceSize", size}, {"chunkSize", chunkSize}}.dump()))
        return lost();
    if (!job.progress.step("Reading disk", size)) return lost();

    // Chunks are encoded on several threads and sent in disk order: slot k takes chunks
    // k, k + n, k + 2n ...
    int threads = job.settings.captureThreads;
    // hardware_concurrency may answer 0, hence at least 2; a configured or detected count above 8
    // is cut to 8.
    if (threads <= 0) threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    threads = std::min(threads, 8);
    // Each slot owns its input buffer, encoder and output. They sit behind unique_ptr so that
    // their addresses stay fixed while a thread works on them through &slot.
    struct Slot {
        std::vector<std::uint8_t> bytes;
        img::ChunkEncoder encoder;
        img::EncodedChunk encoded;
        std::future<img::ImageStatus> done;
        std::uint64_t index = 0;
        explicit Slot(int level) : encoder(level) {}
    };
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < threads; ++i)
        slots.push_back(std::make_unique<Slot>(level));

    std::uint64_t sent = 0;
    std::string error;
    // Sends the chunk a slot encoded; false when the connection broke or encoding failed.
    const auto drain = [&](Slot& slot) {
        const img::ImageStatus st = slot.done.get();
        if (!st) {
            error = st.message;
            return false;
        }
        std::uint8_t head[8 + 1 + 4 + 32];
        for (int i = 0; i < 8; ++i)
            head[i] = static_cast<std::uint8_t>(slot.index >> (8 * i));
        head[8] = static_cast<std::uint8_t>(slot.encoded.kind);
        put32(head + 9, slot.encoded.size);
        std::memcpy(head + 13, slot.encoded.hash.data(), 32);
        if (!job.channel.send(Chunk, head, slot.encoded.stored)) return false;
        sent += slot.encoded.size;
        // update also answers false when it is merely throttled; only a lost connection counts as
        // failure.
        return job.progress.update(sent) || !job.progress.lost();
    };
    bool ok = true;
    for (std::uint64_t i = 0; i < chunks && ok; ++i) {
        Slot& slot = *slots[i % slots.size()];
        // Before a slot takes chunk i, its previous chunk i − n is sent, so chunks leave in disk
        // order: with 3 slots, chunk 3 waits for chunk 0 and chunk 4 for chunk 1.
        if (slot.done.valid() && !drain(slot)) {
            ok = false;
            break;
        }
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, size - i * chunkSize));
        slot.bytes.resize(length);
        if (!preadAll(disk.get(), slot.bytes.data(), length, i * chunkSize)) {
            error = sys("Cannot read the disk " + job.disk.device);
            ok = false;
            break;
        }
        slot.index = i;
        // The thread reads slot.bytes and writes slot.encoded, so neither may be touched until
        // drain or wait has taken the future.
        slot.done = std::async(std::launch::async,
                               [&slot] { return slot.encoder.encode(slot.bytes, slot.encoded); });
    }
    // The rest in order (after a failure, only waited for).
    for (std::uint64_t i = 0; i < slots.size(); ++i) {
        // Starts at the slot holding the oldest outstanding chunk: with 10 chunks and 4 slots,
        // slots 2, 3, 0 and 1 hold chunks 6, 7, 8 and 9. After a failure the futures are only
        // waited for, so no thread still uses a slot when the slots are destroyed.
        Slot& slot = *slots[(chunks + i) % slots.size()];
        if (!slot.done.valid()) continue;
        if (ok)
            ok = drain(slot);
        else
            slot.done.wait();
    }
    // An empty error means a send or a progress report found the connection gone; any other error
    // is a read or encoding failure.
    if (!ok) return error.empty() ? lost() : failed(error);
    // CaptureEnd tells the engine how many chunks to expect.
    if (!job.channel.send(CaptureEnd, json{{"chunks", chunks}}.dump())) return lost();
    JobOutcome o;
    o.ok = true;
    return o;
}

// ---- Disposal ----------------------------------------------------------------------------

// The bytes of a pass at any offset: a fixed byte, a pattern repeated from the disk's start,
// or a keystream of AES-256 in counter mode under a random key (so that the read-back can
// make the same bytes again from the offset).
class PassBytes {
public:
    // Random passes encrypt kBlock zeros to get the keystream. Other passes build kBlock + n
    // pattern bytes, so a window of up to kBlock bytes fits at any phase: with a 3-byte pattern
    // and offset 8, the window starts at index 2.
    explicit PassBytes(const img::DisposalPass& pass) : pass_(pass) {
        if (pass.kind == img::PassKind::Random) {
            RAND_bytes(key_, sizeof key_);
            ctx_ = EVP_CIPHER_CTX_new();
            zeros_.assign(kBlock, 0);
        } else {
            // Room for any phase of the pattern.
            const std::size_t n = pass.pattern.size();
            repeated_.resize(kBlock + n);
            for (std::size_t i = 0; i < repeated_.size(); ++i)
                repeated_[i] = pass.pattern[i % n];
        }
    }
    ~PassBytes() {
        if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    }
    // Not copyable, because it owns the cipher context.
    PassBytes(const PassBytes&) = delete;
    PassBytes& operator=(const PassBytes&) = delete;

    // The n bytes at offset (a multiple of 16 for random passes).
    const std::uint8_t* at(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t>& buf) {
        // For byte and pattern passes the pointer goes into repeated_ and buf is untouched; n must
        // not exceed kBlock.
        if (pass_.kind != img::PassKind::Random)
            return repeated_.data() + offset % pass_.pattern.size();
        // The block counter offset / 16 goes big-endian into the last 8 IV bytes, so the output
        // matches one continuous counter-mode stream from offset 0; offset 4 MiB starts at counter
        // 262144. Re-initialising on each call lets the read-back make the bytes for any offset
        // again.
        std::uint8_t iv[16] = {};
        const std::uint64_t counter = offset / 16;
        for (int i = 0; i < 8; ++i)
            iv[15 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
        buf.resize(n);
        int outLen = 0;
        if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key_, iv) != 1 ||
            EVP_EncryptUpdate(ctx_, buf.data(), &outLen, zeros_.data(), static_cast<int>(n)) != 1)
            return nullptr;
        return buf.data();
    }

private:
    // A reference: the plan's pass must outlive this object.
    const img::DisposalPass& pass_;
    std::vector<std::uint8_t> repeated_;
    std::vector<std::uint8_t> zeros_;
    std::uint8_t key_[32] = {};
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

std::string passName(const img::DisposalPass& pass) {
    switch (pass.kind) {
    case img::PassKind::Byte: {
        // Shows the pass's first byte in hex, such as "bytes 00" or "bytes FF".
        char b[8];
        std::snprintf(b, sizeof b, "%02X", pass.pattern.front());
        return std::string("bytes ") + b;
    }
    case img::PassKind::Pattern:
        return "a pattern";
    case img::PassKind::Random:
        return "random data";
    }
    return "?";
}

// Blocks spread over a disk of `size` bytes: `count` of `length` bytes, the first at 0, the
// last ending at the disk's end, the others evenly between at multiples of `align` (so
// that none of them overlaps the next while the spacing is at least `length`).
std::vector<std::uint64_t> spreadOver(std::uint64_t size, std::uint64_t length, std::uint64_t count,
                                      std::uint64_t align) {
    // Requires length ≤ size; the last block starts at span, even when span is not aligned.
    const std::uint64_t span = size - length;
    if (count <= 1) return {0};
    std::vector<std::uint64_t> at;
    const std::uint64_t gaps = count - 1;
    for (std::uint64_t i = 0; i < gaps; ++i) {
        // Computes span × i / gaps in two parts, so that span × i cannot overflow: span 1000, gaps
        // 3, i 2 gives 333 × 2 + 1 × 2 / 3 = 666, which is then rounded down to align.
        const std::uint64_t exact = span / gaps * i + span % gaps * i / gaps;
        at.push_back(exact / align * align);
    }
    at.push_back(span);
    return at;
}

// Random blocks written through the disk before its own erase command runs; the command's
// success is believed only when none of them reads back afterwards. A drive that answers
// success without erasing (or without reaching all of the disk) keeps some of them.
constexpr std::uint64_t kMarkerBlock = 4096;
// At most 64 marker blocks, and fewer on a disk with fewer whole 4096-byte blocks.
constexpr std::uint64_t kMarkerCount = 64;

struct Markers {
    std::uint64_t length = 0;
    std::vector<std::uint64_t> at;
    std::vector<std::uint8_t> bytes; // length bytes per block, in the order of at
};

// Writes the markers and syncs them to the disk; "" when done, else why not.
std::string writeMarkers(DiskIo& disk, std::uint64_t size, Markers& m) {
    if (size == 0) return "the disk is empty";
    // A 10000-byte disk gets two markers of 4096 bytes, at 0 and 5904; a disk under 4096 bytes
    // gets a single marker of its full size.
    m.length = std::min(kMarkerBlock, size);
    const std::uint64_t count =
        size < kMarkerBlock ? 1 : std::min(kMarkerCount, size / kMarkerBlock);
    m.at = spreadOver(size, m.length, count, kMarkerBlock);
    m.bytes.resize(m.at.size() * m.length);
    if (RAND_bytes(m.bytes.data(), static_cast<int>(m.bytes.size())) != 1)
        return "no random data could be made";
    for (std::size_t i = 0; i < m.at.size(); ++i)
        if (!disk.write(m.bytes.data() + i * m.length, m.length, m.at[i]))
            return std::strerror(errno);
    // Synced so that the markers are on the disk when the erase command runs.
    if (!disk.sync()) return std::strerror(errno);
    return {};
}

struct MarkerCheck {
    int changed = 0, held = 0, unreadable = 0;
    std::string readError;
};

// held means the exact random bytes survived; any other readable content counts as changed, that
// is, erased. Each marker falls into exactly one of the three counts.
MarkerCheck checkMarkers(DiskIo& disk, const Markers& m) {
    MarkerCheck c;
    // Nothing was read since the markers were synced and their cache dropped; dropping it
    // again costs nothing and keeps the reads on the disk. Should it fail, a cached marker
    // reads as one the drive kept: the job fails rather than certify.
    (void)disk.sync();
    std::vector<std::uint8_t> block(m.length);
    for (std::size_t i = 0; i < m.at.size(); ++i) {
        if (!disk.read(block.data(), m.length, m.at[i])) {
            ++c.unreadable;
            c.readError = std::strerror(errno);
        } else if (std::memcmp(block.data(), m.bytes.data() + i * m.length, m.length) == 0) {
            ++c.held;
        } else {
            ++c.changed;
        }
    }
    return c;
}

// What came of asking the drive to erase itself.
struct DriveAttempt {
    bool tried = false;     // the erase command went to the drive
    bool succeeded = false; // ... and the drive reported success
    bool lost = false;      // the channel broke meanwhile
    std::string outcome;    // what the drive reported, in words, when tried
    std::string failure;    // set: the job fails with this (the passes cannot help)
    std::string note;       // why the drive's command was not used, or how it failed
    DriveErase erase = DriveErase::NvmeSanitizeBlock;
    DriveBus bus = DriveBus::None;
    int markers = 0;                  // marker blocks written before the command
    std::optional<MarkerCheck> check; // read back after the drive reported success
};

// Under two minutes the time is shown in seconds, otherwise in whole minutes rounded down: 150
// seconds gives "2 minutes".
std::string seconds(std::chrono::seconds s) {
    if (s < std::chrono::minutes(2)) return std::to_string(s.count()) + " seconds";
    return std::to_string(s.count() / 60) + " minutes";
}

const char* const kReturnedSuccess = "completed (the command returned success)";

// Runs a command the drive finishes before it answers on a thread of its own, reporting the
// time gone against the drive's estimate meanwhile (at most 99% until it is over).
template <class F>
CommandStatus whileReporting(Work& job, std::chrono::seconds estimate,
                             std::chrono::milliseconds poll, F command) {
    // The command runs on its own thread; this loop only reports, and it waits for the command to
    // end even after the connection breaks. With no estimate, it sends update(0) on each poll.
    // Example: with an estimate of 600 s and 300 s gone, a 10^12-byte disk reports 5 × 10^11
    // bytes; past 600 s it stays at 99%.
    auto done = std::async(std::launch::async, command);
    const auto start = Clock::now();
    while (done.wait_for(poll) != std::future_status::ready) {
        if (estimate.count() <= 0) {
            job.progress.update(0);
            continue;
        }
        const double part = std::min(0.99, std::chrono::duration<double>(Clock::now() - start) /
                                               std::chrono::duration<double>(estimate));
        job.progress.update(static_cast<std::uint64_t>(part * static_cast<double>(job.disk.size)));
    }
    return done.get();
}

DriveAttempt ataSecurityErase(Work& job, DriveCommands& drives, const DriveOffer& offer,
                              DriveErase erase) {
    DriveAttempt a;
    a.erase = erase;
    const std::string name = eraseName(erase);
    AtaPassword password;
    // The password must be set before the security erase can be sent; a failure here leaves the
    // drive untouched and a.tried false.
    if (!makeAtaPassword(password)) {
        a.note = name + " was not used: no random password could be made.";
        return a;
    }
    const CommandStatus set = drives.setPassword(job.disk, password);
    if (!set.ok) {
        a.note = name + " was not used: the drive refused the password (" + set.text + ").";
        return a;
    }
    const bool enhanced = erase == DriveErase::AtaSecurityEraseEnhanced;
    const std::chrono::seconds estimate = enhanced ? offer.enhancedEraseTime : offer.eraseTime;
    // The drive's estimate with room to spare; twelve hours when it gives none.
    const std::chrono::seconds limit =
        estimate.count() > 0 ? estimate * 2 + 3 * job.settings.driveMargin : std::chrono::hours(12);
    a.tried = true;
    const CommandStatus erased = whileReporting(job, estimate, job.settings.drivePoll, [&] {
        return drives.securityErase(job.disk, password, enhanced, limit);
    });
    // Recorded but not acted on yet: the password must be cleared whatever happened to the
    // connection.
    a.lost = job.progress.lost();
    // A successful erase removes the password; anything else leaves it, and the drive would
    // lock at its next start with a password nobody knows: take it away again.
    const DriveOffer after = drives.identify(job.disk);
    if (!erased.ok || after.securityEnabled || after.securityLocked) {
        // A locked drive is unlocked before the password is disabled.
        if (after.securityLocked) drives.unlock(job.disk, password);
        const CommandStatus disabled = drives.disablePassword(job.disk, password);
        // Only a failure to remove the password fails the job outright. A failed erase alone
        // leaves a note, and the passes can still run unless the pattern requires the drive's
        // erase.
        if (!disabled.ok)
            a.failure = name + ": the drive keeps the agent's password (" + disabled.text +
                        ") and will lock at its next start.";
    }
    // Success here rests on the command's answer alone; driveErase then checks the markers.
    if (erased.ok) {
        a.succeeded = true;
        a.outcome = kReturnedSuccess;
    } else {
        a.outcome = erased.text;
        a.note = name + " failed: " + erased.text + ".";
    }
    return a;
}

DriveAttempt sanitizeAndPoll(Work& job, DriveCommands& drives, const DriveOffer& offer,
                             DriveErase erase) {
    DriveAttempt a;
    a.erase = erase;
    a.tried = true;
    const std::string name = eraseName(erase);
    const std::chrono::milliseconds poll = job.settings.drivePoll;
    // Commands that finish before answering are timed against sanitizeTime; the others are started
    // and then polled.
    if (eraseBlocks(erase)) { // Format NVM: over when the drive answers
        const CommandStatus c = whileReporting(job, offer.sanitizeTime, poll,
                                               [&] { return drives.sanitize(job.disk, erase); });
        a.lost = job.progress.lost();
        if (c.ok) {
            a.succeeded = true;
            a.outcome = kReturnedSuccess;
        } else {
            a.outcome = c.text;
            a.note = name + " failed: " + c.text + ".";
        }
        return a;
    }
    const CommandStatus started = drives.sanitize(job.disk, erase);
    if (!started.ok) {
        a.outcome = "refused: " + started.text;
        a.note = name + " was refused: " + started.text + ".";
        return a;
    }
    // Example: a sanitizeTime of 10 minutes with a 5-minute margin allows 35 minutes; the limit is
    // 24 hours when the drive gives no time.
    const std::chrono::seconds limit = offer.sanitizeTime.count() > 0
                                           ? offer.sanitizeTime * 3 + job.settings.driveMargin
                                           : std::chrono::hours(24);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const DriveStatus s = drives.pollStatus(job.disk, erase);
        if (s.state == DriveStatus::State::Succeeded) {
            a.succeeded = true;
            a.outcome = offer.bus == DriveBus::Nvme ? "sanitize status log: completed"
                                                    : "sanitize status: completed without error";
            return a;
        }
        if (s.state == DriveStatus::State::Failed) {
            // Out of the drive's failure state, so that the passes can write.
            const CommandStatus exit = drives.exitFailureMode(job.disk, erase);
            a.outcome = s.text;
            a.note = name + " failed: " + s.text + ".";
            if (!exit.ok)
                a.failure = name + " failed (" + s.text +
                            ") and the drive stays in its failure state: " + exit.text + ".";
            return a;
        }
        // A negative fraction means the drive reports none, so update(0) keeps the reports going.
        if (s.fraction >= 0)
            job.progress.update(static_cast<std::uint64_t>(std::min(1.0, s.fraction) *
                                                           static_cast<double>(job.disk.size)));
        else
            job.progress.update(0);
        // Returns at once; nothing here stops the sanitize.
        if (job.progress.lost()) {
            a.lost = true;
            return a;
        }
        if (Clock::now() > deadline) {
            // Still running: the drive takes no writes until it is over, so no passes either.
            a.outcome = "still running after " + seconds(limit);
            a.failure = name + " did not finish within " + seconds(limit) + ".";
            return a;
        }
        std::this_thread::sleep_for(poll);
    }
}

// The drive's own erase, where the pattern asks for it and the drive offers one. The drive
// must be the job's disk: its own serial is compared with the inventory's. Marker blocks go
// through the disk before the command, and its success counts only when none of them is
// left afterwards.
DriveAttempt driveErase(Work& job, DriveCommands& drives, DiskIo& disk) {
    DriveAttempt a;
    const DriveOffer offer = drives.identify(job.disk);
    a.bus = offer.bus;
    if (offer.bus == DriveBus::None) {
        a.note = "The disk offers no sanitize command" +
                 (offer.reason.empty() ? std::string() : " (" + offer.reason + ")") + ".";
        return a;
    }
    if (offer.serial != job.disk.serial) {
        a.note = "The drive reports the serial \"" + offer.serial + "\", not the job's disk: its " +
                 "commands were not used.";
        return a;
    }
    const std::optional<DriveErase> erase = chooseErase(offer);
    if (!erase) {
        // The first matching case explains why no command was chosen; a lock the agent did not set
        // is checked before the frozen state.
        if (offer.bus == DriveBus::Ata && offer.securityLocked)
            a.note = "The drive is locked with a password the agent did not set: its erase "
                     "commands cannot be used.";
        else if (offer.securityFrozen)
            a.note = "The drive offers no sanitize command, and its security erase is frozen.";
        else if (offer.bus == DriveBus::Ata && offer.security && offer.securityEnabled)
            a.note = "The drive offers no sanitize command, and its security erase is taken "
                     "by a password the agent did not set.";
        else
            a.note = "The drive offers no sanitize or secure erase command.";
        return a;
    }
    Markers markers;
    // Markers go first: without them a reported success could not be checked, so the command is
    // not used.
    if (const std::string why = writeMarkers(disk, job.disk.size, markers); !why.empty()) {
        a.erase = *erase;
        a.note = std::string(eraseName(*erase)) +
                 " was not used: the marker blocks could not be written (" + why + ").";
        return a;
    }
    if (!job.progress.step(std::string("Drive erase: ") + eraseName(*erase), job.disk.size)) {
        a.lost = true;
        return a;
    }
    // The helpers return a fresh DriveAttempt, so the bus found here is carried over.
    const DriveBus bus = a.bus;
    a = isAtaSecurityErase(*erase) ? ataSecurityErase(job, drives, offer, *erase)
                                   : sanitizeAndPoll(job, drives, offer, *erase);
    a.bus = bus;
    // markers is set only when a command was actually sent.
    if (a.tried) a.markers = static_cast<int>(markers.at.size());
    if (a.lost) return a;
    if (a.succeeded) {
        job.progress.update(job.disk.size);
        // Markers are read back only after a reported success; a failed command leaves check
        // empty.
        a.check = checkMarkers(disk, markers);
    }
    return a;
}

// The RESULT's disposal object: what was done to the disk and how it was checked.
struct DisposalRecord {
    std::string method = "none";
    // Points at dispose's local attempt, so the record must not outlive it.
    const DriveAttempt* drive = nullptr; // the drive's command, when one was tried
    int passes = 0;
    int passesPlanned = 0;
    std::uint64_t bytes = 0;
    bool verified = false;
    std::string verification = "none";
    double sampledShare = -1; // with "sampled read-back"
    std::string driveNote;
    json disk;

    // sampledShare appears only with a sampled read-back, and the command fields only when a
    // command was sent. changed appears only after a read-back, and unreadable only when it is
    // nonzero; held equals blocks − changed − unreadable.
    json toJson() const {
        json d{{"method", method}, {"passes", passes},     {"passesPlanned", passesPlanned},
               {"bytes", bytes},   {"verified", verified}, {"verification", verification},
               {"disk", disk}};
        if (verification == "sampled read-back") d["sampledShare"] = sampledShare;
        if (drive && drive->tried) {
            d["erase"] = eraseKey(drive->erase);
            d["command"] = eraseName(drive->erase);
            d["commandOutcome"] = drive->outcome;
            d["commandSucceeded"] = drive->succeeded;
            json markers{{"blocks", drive->markers}};
            if (drive->check) {
                markers["changed"] = drive->check->changed;
                if (drive->check->unreadable) markers["unreadable"] = drive->check->unreadable;
            }
            d["markers"] = markers;
        }
        if (!driveNote.empty()) d["drive"] = driveNote;
        return d;
    }
};

// The bytes a pass wrote at any offset, also one that is not a multiple of 16.
const std::uint8_t* passBytesAt(PassBytes& bytes, std::uint64_t at, std::size_t n,
                                std::vector<std::uint8_t>& buf) {
    // Random bytes can only be made from multiples of 16: at 4100, n + 4 bytes are made from 4096
    // and the first 4 are skipped.
    const std::uint64_t aligned = at / 16 * 16;
    const std::uint8_t* data = bytes.at(aligned, n + static_cast<std::size_t>(at - aligned), buf);
    return data ? data + (at - aligned) : nullptr;
}

constexpr std::uint64_t kSampleRead = 1024 * 1024;
constexpr std::uint64_t kMinSampleReads = 16;

// Where a pass without Verify is read back: at least 1% of the disk and at least sixteen
// reads of 1 MiB spread over it, the first and the last MiB among them; all of a disk that
// small.
std::vector<std::pair<std::uint64_t, std::uint64_t>> sampleReads(std::uint64_t size) {
    // One percent is rounded up, and there are at least 16 reads of 1 MiB. A 10^12-byte disk needs
    // 10^10 bytes, which gives 9537 reads. For a 10 MiB disk, 16 MiB would cover everything, so
    // all of it is read in ten 1 MiB reads.
    const std::uint64_t onePercent = (size + 99) / 100;
    const std::uint64_t count =
        std::max(kMinSampleReads, (onePercent + kSampleRead - 1) / kSampleRead);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
    if (count * kSampleRead >= size) {
        for (std::uint64_t at = 0; at < size; at += kSampleRead)
            reads.emplace_back(at, std::min(kSampleRead, size - at));
        return reads;
    }
    // The reads are spread with 4096-byte alignment, and the last one ends at the disk's end.
    for (const std::uint64_t at : spreadOver(size, kSampleRead, count, kMarkerBlock))
        reads.emplace_back(at, kSampleRead);
    return reads;
}

JobOutcome dispose(Work& job) {
    const img::DisposalParse parse = img::parseDisposalPattern(job.order.value("pattern", ""));
    // The message names the line when the parser gives one.
    if (!parse.ok)
        return failed("The disposal pattern is not valid" +
                      (parse.line ? " at line " + std::to_string(parse.line) : std::string()) +
                      ": " + parse.message);
    const img::DisposalPlan& plan = parse.plan;
    const std::uint64_t size = job.disk.size;
    const int passes = static_cast<int>(plan.passes.size());

    DisposalRecord record;
    record.passesPlanned = passes;
    record.bytes = size;
    const auto describeDisk = [&](DriveBus bus) {
        record.disk = json{{"device", job.disk.device},
                           {"model", job.disk.model},
                           {"serial", job.disk.serial},
                           {"size", job.disk.size},
                           {"interface", diskInterface(job.disk.device, bus)}};
    };
    // The disk is described without a bus first, so a failure before the drive is asked still
    // carries it; the description is redone once the bus is known.
    describeDisk(DriveBus::None);
    std::uint64_t written = 0;
    // Every disposal failure carries the record and the bytes written so far.
    const auto fail = [&](std::string why) {
        JobOutcome o = failed(std::move(why), written);
        o.disposal = record.toJson();
        return o;
    };

    std::string error;
    std::unique_ptr<DiskIo> disk = job.settings.openDisk ? job.settings.openDisk(job.disk, error)
                                                         : openDiskIo(job.disk.device, error);
    if (!disk) return fail(error.empty() ? "Cannot open the disk " + job.disk.device : error);

    DriveAttempt attempt;
    if (plan.useDriveSanitize) {
        // own keeps the system's drive commands alive for this block when the settings give none.
        std::unique_ptr<DriveCommands> own;
        DriveCommands* drives = job.settings.drives;
        if (!drives) {
            own = systemDriveCommands();
            drives = own.get();
        }
        attempt = driveErase(job, *drives, *disk);
        if (attempt.lost) return lost();
        describeDisk(attempt.bus);
        record.drive = &attempt;
        record.driveNote = attempt.note;
        const std::string name = eraseName(attempt.erase);
        std::string notErased;
        // Surviving markers take precedence over unreadable ones in the message.
        if (attempt.check && attempt.check->held > 0)
            notErased = name + " reported success, but " + std::to_string(attempt.check->held) +
                        " of " + std::to_string(attempt.markers) +
                        " sampled blocks still hold what was written before it: the disk was "
                        "not erased.";
        else if (attempt.check && attempt.check->unreadable > 0)
            notErased = name + " reported success, but " +
                        std::to_string(attempt.check->unreadable) + " of " +
                        std::to_string(attempt.markers) +
                        " sampled blocks could not be read back afterwards (" +
                        attempt.check->readError + "): the erase cannot be confirmed.";
        const bool erased = attempt.succeeded && notErased.empty();
        // A failure such as a password left on the drive fails the job even after a confirmed
        // erase; method then still names the erase that took place.
        if (!attempt.failure.empty()) {
            if (erased) record.method = eraseMethod(attempt.erase);
            return fail(attempt.failure + (notErased.empty() ? "" : " " + notErased));
        }
        // A drive that claims an erase it did not do is not trusted with anything more:
        // the job fails, and no passes stand in for it.
        if (!notErased.empty()) return fail(notErased);
        // A confirmed erase ends the job here, and no passes run.
        if (erased) {
            record.method = eraseMethod(attempt.erase);
            record.verification = "drive report only";
            JobOutcome o;
            o.ok = true;
            o.disposal = record.toJson();
            return o;
        }
        // Otherwise the passes run, and the drive's note stays in the record.
        if (plan.requireDriveSanitize)
            return fail("The pattern requires the drive's own erase command; no passes were "
                        "run. " +
                        attempt.note);
    }

    // What the passes came to when pass `pass` failed: the passes before it stand.
    const auto passFailed = [&](int pass, std::string why) {
        // A failure in pass 3 records method "overwrite" and passes 3; a failure in pass 1 records
        // "none".
        record.method = pass > 1 ? "overwrite" : "none";
        record.passes = pass;
        record.verified = false;
        return fail(std::move(why));
    };
    // readBack holds kBlock bytes, enough for a full read-back block or a 1 MiB sample.
    std::vector<std::uint8_t> buf, readBack(kBlock);
    for (int p = 0; p < passes; ++p) {
        const img::DisposalPass& pass = plan.passes[static_cast<std::size_t>(p)];
        const bool last = p + 1 == passes;
        // A new PassBytes for each pass, so each random pass gets its own key, kept until that
        // pass's read-back is done.
        PassBytes bytes(pass);
        const std::string label = "Pass " + std::to_string(p + 1) + " of " +
                                  std::to_string(passes) + ": " + passName(pass);
        if (!job.progress.step("Overwriting (" + label + ")", size, p + 1, passes)) return lost();
        // Offsets are multiples of kBlock, and so of 16, as random bytes require.
        for (std::uint64_t at = 0; at < size; at += kBlock) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at));
            const std::uint8_t* data = bytes.at(at, n, buf);
            if (!data) return passFailed(p + 1, "Cannot make random data.");
            if (!disk->write(data, n, at))
                return passFailed(p + 1, sys("Pass " + std::to_string(p + 1) +
                                             ": cannot write the disk " + job.disk.device));
            written += n;
            // A throttled update also answers false; only a lost connection stops the pass.
            if (!job.progress.update(at + n) && job.progress.lost()) return lost();
        }
        // Flushed before anything is read back, so the comparison sees what reached the disk.
        if (!disk->sync())
            return passFailed(p + 1, sys("Pass " + std::to_string(p + 1) +
                                         ": cannot write the disk " + job.disk.device));
        // Passes without Verify are not read back, except the last.
        if (!pass.verify && !last) continue;

        // The whole disk read back after a pass with Verify; a sample of it after a last
        // pass without, so that the record never stands on the writes alone.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
        std::uint64_t total = 0;
        if (pass.verify) {
            for (std::uint64_t at = 0; at < size; at += kBlock)
                reads.emplace_back(at, std::min<std::uint64_t>(kBlock, size - at));
            total = size;
            // verification describes only the last pass's check: with Verify on pass 1 alone of
            // three passes, it ends as "sampled read-back".
            if (last) record.verification = "full read-back";
        } else {
            reads = sampleReads(size);
            for (const auto& r : reads)
                total += r.second;
            record.verification = "sampled read-back";
            // An empty disk counts as fully sampled; a 10^12-byte disk reads 9537 MiB, a share of
            // about 0.01.
            record.sampledShare =
                size ? static_cast<double>(total) / static_cast<double>(size) : 1.0;
        }
        const std::string checking = pass.verify ? "Verifying (" : "Verifying a sample (";
        if (!job.progress.step(checking + label + ")", total, p + 1, passes)) return lost();
        std::uint64_t done = 0;
        for (const auto& [at, length] : reads) {
            const auto n = static_cast<std::size_t>(length);
            if (!disk->read(readBack.data(), n, at))
                return passFailed(p + 1, sys("Pass " + std::to_string(p + 1) +
                                             ": cannot read the disk " + job.disk.device));
            const std::uint8_t* data = passBytesAt(bytes, at, n, buf);
            if (!data) return passFailed(p + 1, "Cannot make random data.");
            if (std::memcmp(readBack.data(), data, n) != 0) {
                // memcmp found a difference, so this loop stops within n bytes at the first
                // differing byte; at + k is its offset on the disk.
                std::size_t k = 0;
                while (readBack[k] == data[k])
                    ++k;
                return passFailed(
                    p + 1,
                    "Pass " + std::to_string(p + 1) + " of " + std::to_string(passes) +
                        (pass.verify ? " failed verification" : " failed the sampled read-back") +
                        ": the disk does not read back what was written "
                        "at byte " +
                        std::to_string(at + k) + ".");
            }
            done += n;
            if (!job.progress.update(done) && job.progress.lost()) return lost();
        }
    }
    JobOutcome o;
    o.ok = true;
    o.written = written;
    // Reached only after every pass has written and the last one has been read back.
    record.method = "overwrite";
    record.passes = passes;
    record.verified = true;
    o.disposal = record.toJson();
    return o;
}

// ---- Install -----------------------------------------------------------------------------

JobOutcome install(Work& job) {
    const std::string script = job.order.value("script", std::string());
    // install has nothing else to do without a script.
    if (script.empty()) return failed("The job names no customization script.");
    std::string error;
    const int exit = runScript(job, script, "Running the customization script", error);
    if (job.progress.lost()) return lost();
    if (exit < 0) return failed(error);
    JobOutcome o;
    o.exitStatus = exit;
    o.ok = exit == 0;
    if (!o.ok) o.error = "The customization script ended with status " + std::to_string(exit) + ".";
    return o;
}

} // namespace

json JobOutcome::toJson() const {
    json j{{"ok", ok}, {"error", error}, {"written", written}, {"skipped", skipped}};
    // exitStatus and disposal appear only when they are set.
    if (exitStatus) j["exitStatus"] = *exitStatus;
    if (disposal) j["disposal"] = *disposal;
    return j;
}

// Sends at once, bypassing the 500 ms throttle, and resets done; false means the connection is
// lost.
bool ProgressReporter::step(const std::string& name, std::uint64_t total, int pass, int passes) {
    step_ = name;
    total_ = total;
    done_ = 0;
    pass_ = pass;
    passes_ = passes;
    return send();
}

bool ProgressReporter::update(std::uint64_t done) {
    done_ = done;
    // The end of a step always goes out (once), however soon after the last report.
    const bool stepEnds = done_ == total_ && sentDone_ != done_;
    if (!stepEnds && Clock::now() - last_ < std::chrono::milliseconds(500)) return false;
    return send();
}

bool ProgressReporter::send() {
    // Once a send fails, lost_ stays set and nothing more is sent.
    if (lost_) return false;
    last_ = Clock::now();
    sentDone_ = done_;
    const json j{
        {"step", step_}, {"done", done_}, {"total", total_}, {"pass", pass_}, {"passes", passes_}};
    if (!channel_.send(Progress, j.dump())) lost_ = true;
    return !lost_;
}

JobOutcome runJob(Channel& channel, const json& order, const std::vector<Disk>& disks,
                  const AgentSettings& settings) {
    std::vector<std::string> skipped;
    try {
        // Any step not marked "skip", including one with no action, fails the job before the disk
        // is looked up or touched.
        if (order.contains("steps") && order["steps"].is_array())
            for (const json& step : order["steps"]) {
                const std::string name = step.value("name", std::string());
                if (step.value("action", std::string("fail")) == "skip") {
                    skipped.push_back(name);
                } else {
                    JobOutcome o = failed("This agent cannot do the step \"" + name + "\".");
                    o.skipped = skipped;
                    return o;
                }
            }
        const json& target = order.at("disk");
        const std::string serial = target.at("serial").get<std::string>();
        const std::uint64_t size = target.at("size").get<std::uint64_t>();
        // Both serial and size must match; a disk with the same serial but another size is not
        // taken.
        const auto disk = std::find_if(disks.begin(), disks.end(), [&](const Disk& d) {
            return d.serial == serial && d.size == size;
        });
        if (disk == disks.end()) {
            JobOutcome o = failed("This PC has no disk with serial \"" + serial + "\" and " +
                                  std::to_string(size) + " bytes: nothing was written.");
            o.skipped = skipped;
            return o;
        }
        ProgressReporter progress(channel);
        Work job{channel, order, *disk, progress, settings};
        const std::string type = order.at("type").get<std::string>();
        JobOutcome o;
        if (type == "clone")
            o = clone(job);
        else if (type == "capture")
            o = capture(job);
        else if (type == "dispose")
            o = dispose(job);
        else if (type == "install")
            o = install(job);
        else
            o = failed("This agent does not know jobs of type \"" + type + "\".");
        o.skipped = skipped;
        return o;
    } catch (const json::exception& e) {
        JobOutcome o = failed(std::string("The job is not valid: ") + e.what());
        o.skipped = skipped;
        return o;
    }
}

} // namespace kes::agent
