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

std::string sys(const std::string& what) {
    return what + ": " + std::strerror(errno) + ".";
}

bool pwriteAll(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return true;
}

bool preadAll(int fd, std::uint8_t* p, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            errno = EIO; // the disk ended before its size
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

JobOutcome failed(std::string error, std::uint64_t written = 0) {
    JobOutcome o;
    o.error = std::move(error);
    o.written = written;
    return o;
}

JobOutcome lost() {
    JobOutcome o;
    o.connectionLost = true;
    o.error = "The connection to the engine broke.";
    return o;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct Work {
    Channel& channel;
    const json& spec;
    const Disk& disk;
    ProgressReporter& progress;
    const AgentSettings& settings;
};

// ---- Scripts -----------------------------------------------------------------------------

// Runs the script text with /bin/sh, the job's parameters in its environment; answers its
// exit status (128 + the signal when one ended it), or -1 when it could not be started.
int runScript(Work& job, const std::string& text, const std::string& stepName, std::string& error) {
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
    if (!written) {
        error = sys("Cannot write the script");
        ::unlink(path.c_str());
        return -1;
    }
    std::vector<std::pair<std::string, std::string>> env;
    if (job.spec.contains("env") && job.spec["env"].is_object())
        for (const auto& [key, value] : job.spec["env"].items())
            env.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
    env.emplace_back("KESTRANE_DISK", job.disk.device);

    job.progress.step(stepName, 0);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = sys("Cannot start the script");
        ::unlink(path.c_str());
        return -1;
    }
    if (pid == 0) {
        for (const auto& [key, value] : env)
            ::setenv(key.c_str(), value.c_str(), 1);
        ::execl("/bin/sh", "sh", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            status = 0x7f00; // cannot tell: reported as status 127
            break;
        }
        job.progress.update(0);
        ::usleep(100 * 1000);
    }
    ::unlink(path.c_str());
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

// ---- Clone -------------------------------------------------------------------------------

JobOutcome clone(Work& job) {
    const json& image = job.spec.at("image");
    const std::string name = image.value("name", std::string("the image"));
    const std::uint64_t fileSize = image.value("fileSize", std::uint64_t{0});
    const std::uint64_t sourceSize = image.value("sourceSize", std::uint64_t{0});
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
        if (!pwriteAll(disk.get(), c.bytes.data(), c.bytes.size(), c.index * info.chunkSize))
            return {img::ImageError::Io, c.index, sys("Cannot write the disk " + job.disk.device)};
        written += c.bytes.size();
        job.progress.update(written);
        return {};
    };
    std::vector<std::uint8_t> payload;
    img::ImageStatus status;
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
    if (::fdatasync(disk.get()) != 0 && status)
        status = {img::ImageError::Io, 0, sys("Cannot write the disk " + job.disk.device)};
    if (!status)
        return failed(status.message + " " + std::to_string(written) +
                          " bytes had been written to " + job.disk.device + ".",
                      written);
    job.progress.update(written);

    JobOutcome o;
    o.ok = true;
    o.written = written;
    const std::string script = job.spec.value("script", std::string());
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
    const json& spec = job.spec.at("capture");
    const std::uint64_t chunkSize64 =
        spec.value("chunkSize", std::uint64_t{img::kDefaultChunkSize});
    const int level = spec.value("level", 1);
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
    const std::uint64_t chunks = size / chunkSize + (size % chunkSize ? 1 : 0);
    if (!job.channel.send(CaptureBegin,
                          json{{"sourceSize", size}, {"chunkSize", chunkSize}}.dump()))
        return lost();
    if (!job.progress.step("Reading disk", size)) return lost();

    // Chunks are encoded on several threads and sent in disk order: slot k takes chunks
    // k, k + n, k + 2n ...
    int threads = job.settings.captureThreads;
    if (threads <= 0) threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    threads = std::min(threads, 8);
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
        return job.progress.update(sent) || !job.progress.lost();
    };
    bool ok = true;
    for (std::uint64_t i = 0; i < chunks && ok; ++i) {
        Slot& slot = *slots[i % slots.size()];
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
        slot.done = std::async(std::launch::async,
                               [&slot] { return slot.encoder.encode(slot.bytes, slot.encoded); });
    }
    // The rest in order (after a failure, only waited for).
    for (std::uint64_t i = 0; i < slots.size(); ++i) {
        Slot& slot = *slots[(chunks + i) % slots.size()];
        if (!slot.done.valid()) continue;
        if (ok)
            ok = drain(slot);
        else
            slot.done.wait();
    }
    if (!ok) return error.empty() ? lost() : failed(error);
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
    PassBytes(const PassBytes&) = delete;
    PassBytes& operator=(const PassBytes&) = delete;

    // The n bytes at offset (a multiple of 16 for random passes).
    const std::uint8_t* at(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t>& buf) {
        if (pass_.kind != img::PassKind::Random)
            return repeated_.data() + offset % pass_.pattern.size();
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
    const img::DisposalPass& pass_;
    std::vector<std::uint8_t> repeated_;
    std::vector<std::uint8_t> zeros_;
    std::uint8_t key_[32] = {};
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Whether the disk offers its own sanitize command to this agent. A file standing in for a
// disk has none; for real drives the agent does not issue sanitize commands yet, so the
// passes run.
bool driveOffersSanitize(const Disk&) {
    return false;
}

std::string passName(const img::DisposalPass& pass) {
    switch (pass.kind) {
    case img::PassKind::Byte: {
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

JobOutcome dispose(Work& job) {
    const img::DisposalParse parse = img::parseDisposalPattern(job.spec.value("pattern", ""));
    if (!parse.ok)
        return failed("The disposal pattern is not valid" +
                      (parse.line ? " at line " + std::to_string(parse.line) : std::string()) +
                      ": " + parse.message);
    const img::DisposalPlan& plan = parse.plan;
    if (plan.useDriveSanitize && driveOffersSanitize(job.disk))
        return failed("The drive's sanitize command cannot be issued by this agent.");

    Fd disk(::open(job.disk.device.c_str(), O_RDWR | O_CLOEXEC));
    if (disk.get() < 0) return failed(sys("Cannot open the disk " + job.disk.device));
    const std::uint64_t size = job.disk.size;
    const int passes = static_cast<int>(plan.passes.size());
    std::uint64_t written = 0;
    bool anyVerified = false;
    std::vector<std::uint8_t> buf, readBack(kBlock);
    for (int p = 0; p < passes; ++p) {
        const img::DisposalPass& pass = plan.passes[static_cast<std::size_t>(p)];
        PassBytes bytes(pass);
        const std::string label = "Pass " + std::to_string(p + 1) + " of " +
                                  std::to_string(passes) + ": " + passName(pass);
        if (!job.progress.step("Overwriting (" + label + ")", size, p + 1, passes)) return lost();
        for (std::uint64_t at = 0; at < size; at += kBlock) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at));
            const std::uint8_t* data = bytes.at(at, n, buf);
            if (!data) return failed("Cannot make random data.", written);
            if (!pwriteAll(disk.get(), data, n, at))
                return failed(sys("Cannot write the disk " + job.disk.device), written);
            written += n;
            if (!job.progress.update(at + n) && job.progress.lost()) return lost();
        }
        if (::fdatasync(disk.get()) != 0)
            return failed(sys("Cannot write the disk " + job.disk.device), written);
        if (!pass.verify) continue;
        // Read back from the disk, not from the cache of what was just written.
        ::posix_fadvise(disk.get(), 0, 0, POSIX_FADV_DONTNEED);
        if (!job.progress.step("Verifying (" + label + ")", size, p + 1, passes)) return lost();
        for (std::uint64_t at = 0; at < size; at += kBlock) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at));
            if (!preadAll(disk.get(), readBack.data(), n, at))
                return failed(sys("Cannot read the disk " + job.disk.device), written);
            const std::uint8_t* data = bytes.at(at, n, buf);
            if (!data) return failed("Cannot make random data.", written);
            if (std::memcmp(readBack.data(), data, n) != 0) {
                std::size_t k = 0;
                while (readBack[k] == data[k])
                    ++k;
                return failed("Pass " + std::to_string(p + 1) +
                                  ": the disk does not read back what was written at byte " +
                                  std::to_string(at + k) + ".",
                              written);
            }
            if (!job.progress.update(at + n) && job.progress.lost()) return lost();
        }
        anyVerified = true;
    }
    JobOutcome o;
    o.ok = true;
    o.written = written;
    o.disposal = json{
        {"method", "overwrite"}, {"passes", passes}, {"bytes", size}, {"verified", anyVerified}};
    return o;
}

// ---- Install -----------------------------------------------------------------------------

JobOutcome install(Work& job) {
    const std::string script = job.spec.value("script", std::string());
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
    if (exitStatus) j["exitStatus"] = *exitStatus;
    if (disposal) j["disposal"] = *disposal;
    return j;
}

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
    if (lost_) return false;
    last_ = Clock::now();
    sentDone_ = done_;
    const json j{
        {"step", step_}, {"done", done_}, {"total", total_}, {"pass", pass_}, {"passes", passes_}};
    if (!channel_.send(Progress, j.dump())) lost_ = true;
    return !lost_;
}

JobOutcome runJob(Channel& channel, const json& spec, const std::vector<Disk>& disks,
                  const AgentSettings& settings) {
    std::vector<std::string> skipped;
    try {
        if (spec.contains("steps") && spec["steps"].is_array())
            for (const json& step : spec["steps"]) {
                const std::string name = step.value("name", std::string());
                if (step.value("action", std::string("fail")) == "skip") {
                    skipped.push_back(name);
                } else {
                    JobOutcome o = failed("This agent cannot do the step \"" + name + "\".");
                    o.skipped = skipped;
                    return o;
                }
            }
        const json& target = spec.at("disk");
        const std::string serial = target.at("serial").get<std::string>();
        const std::uint64_t size = target.at("size").get<std::uint64_t>();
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
        Work job{channel, spec, *disk, progress, settings};
        const std::string type = spec.at("type").get<std::string>();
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
