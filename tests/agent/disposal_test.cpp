// Secure disposal in the agent, run in this process against the stand-in engine on loopback:
// the drive's own erase commands through a fake drive (what the pattern asks x what the drive
// offers x how the command ends), the passes that stand in for them, the random password of
// an ATA security erase, and a read-back that does not match.
#include "fakeengine.h"

#include "agent/drivecommands.h"
#include "agent/session.h"
#include "imaging/disposalpattern.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace kes::agenttest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kes::agent;

// 5 MiB + 100 = 5242980 bytes, leaving a 100-byte tail after the last whole block; later tests
// place a bad byte at kSize − 7, inside that tail.
constexpr std::size_t kSize = 5 * 1024 * 1024 + 100; // not a multiple of the block size

// Deterministic noise: the same seed always gives the same bytes, so each case's disk contents are
// reproducible; each mt19937 output is cut to its low 8 bits.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(gen());
    return b;
}

// Zero-pads 0x5000 + n to 64 hex digits, so each session number yields a distinct token; buf holds
// 64 digits plus the terminating NUL.
std::string token(int n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", 0x5000 + n);
    return buf;
}

// How the fake drive's erase command ends.
enum class Ends { Success, Failure, Abort };

// What a successful erase does to the disk (the file behind it).
enum class Effect {
    Zeros,        // every byte reads as zero afterwards
    Random,       // every byte reads as noise (a crypto erase: the old key is gone)
    Nothing,      // the drive answers success and erases nothing
    SparesLastKb, // everything but the last 4 KiB (a range the command does not reach)
};

// Overwrites the whole file with the chosen result; Nothing returns before touching it, and Random
// uses its own fixed seed so the noise differs from a case's starting contents.
void applyEffect(const std::string& path, Effect effect) {
    if (effect == Effect::Nothing) return;
    const std::size_t size = fs::file_size(path);
    Bytes bytes = effect == Effect::Random ? randomBytes(size, 991) : Bytes(size, 0);
    if (effect == Effect::SparesLastKb) {
        const Bytes old = readFile(path);
        // Restores the old final 4096 bytes; the record test expects exactly one of 64 sampled
        // marker blocks to fall in this spared tail.
        std::copy(old.end() - 4096, old.end(), bytes.end() - 4096);
    }
    writeFile(path, bytes);
}

// A drive as far as its commands go: offers what it is told, records every command (and the
// passwords it was given), and ends the erase as it is told.
class FakeDrive : public DriveCommands {
public:
    // Returned by identify, except that securityEnabled is forced on while this fake holds a
    // password.
    DriveOffer offer;
    Ends ends = Ends::Success;
    Effect effect = Effect::Zeros;
    // With 2, pollStatus answers Running with fractions 1/3 and 2/3, then the end on the third
    // call, which is why successful sanitize cases list three "poll" entries.
    int runningPolls = 2;       // polls that answer "running" before the end
    bool keepsPassword = false; // the password stays after a successful security erase
    // Compared whole against each case's expected list, so an extra or missing command fails the
    // case.
    std::vector<std::string> commands;
    std::vector<std::string> passwords; // as set

    // Reports the password state, so a second identify after a security erase shows the agent
    // whether a password is still set.
    DriveOffer identify(const Disk&) override {
        commands.push_back("identify");
        DriveOffer o = offer;
        o.securityEnabled = o.securityEnabled || passwordSet_;
        return o;
    }
    // Abort refuses any erase before anything happens; for erases where eraseBlocks is true the
    // outcome is decided here, otherwise the effect is applied later by pollStatus.
    CommandStatus sanitize(const Disk& disk, DriveErase erase) override {
        commands.push_back(std::string("sanitize ") + eraseName(erase));
        if (ends == Ends::Abort) return {false, "the drive aborted the command"};
        if (eraseBlocks(erase) && ends == Ends::Failure) return {false, "status 0x2"};
        if (eraseBlocks(erase)) applyEffect(disk.device, effect);
        return {true, {}};
    }
    // polls_ counts every call; the effect is applied only on the first Succeeded answer, where
    // polls_ equals runningPolls, so later polls do not rewrite the file.
    DriveStatus pollStatus(const Disk& disk, DriveErase) override {
        commands.push_back("poll");
        DriveStatus s;
        if (polls_ < runningPolls) {
            s.state = DriveStatus::State::Running;
            s.fraction = (polls_ + 1.0) / (runningPolls + 1.0);
        } else if (ends == Ends::Success) {
            s.state = DriveStatus::State::Succeeded;
            if (polls_ == runningPolls) applyEffect(disk.device, effect);
        } else {
            // A failure leaves state as constructed and only sets the explanation, which the
            // expected records quote verbatim.
            s.text = "the drive reports the sanitize failed";
        }
        ++polls_;
        return s;
    }
    CommandStatus exitFailureMode(const Disk&, DriveErase) override {
        commands.push_back("exit-failure-mode");
        return {true, {}};
    }
    // Abort refuses before anything is recorded, so passwords stays empty and no later command can
    // match.
    CommandStatus setPassword(const Disk&, const AtaPassword& p) override {
        commands.push_back("set-password");
        if (ends == Ends::Abort) return {false, "the drive aborted the command"};
        passwords.emplace_back(p.bytes.begin(), p.bytes.end());
        passwordSet_ = true;
        return {true, {}};
    }
    CommandStatus securityErase(const Disk& disk, const AtaPassword& p, bool enhanced,
                                std::chrono::seconds) override {
        // The log notes a password different from the last one set, so the expected command lists
        // also check which password was used.
        commands.push_back(std::string("security-erase ") + (enhanced ? "enhanced" : "normal") +
                           (matches(p) ? "" : " with another password"));
        // Both Failure and Abort refuse here, and the password stays set, so the agent has to take
        // it away itself.
        if (ends != Ends::Success) return {false, "the drive aborted the command"};
        applyEffect(disk.device, effect);
        // keepsPassword models a drive whose password survives a successful erase; identify then
        // still reports security enabled.
        if (!keepsPassword) passwordSet_ = false;
        return {true, {}};
    }
    CommandStatus unlock(const Disk&, const AtaPassword&) override {
        commands.push_back("unlock");
        return {true, {}};
    }
    // Answers success whatever password is given but clears the password only when it matches, so
    // passwordLeft exposes a wrong password.
    CommandStatus disablePassword(const Disk&, const AtaPassword& p) override {
        commands.push_back(std::string("disable-password") +
                           (matches(p) ? "" : " with another password"));
        if (matches(p)) passwordSet_ = false;
        return {true, {}};
    }
    bool passwordLeft() const { return passwordSet_; }

private:
    // Only the most recently set password counts; with none set nothing matches.
    bool matches(const AtaPassword& p) const {
        return !passwords.empty() &&
               passwords.back() == std::string(p.bytes.begin(), p.bytes.end());
    }
    int polls_ = 0;
    bool passwordSet_ = false;
};

// Every offer carries serial "DISK-7", the serial of the job's disk in dispose; format sets both
// the crypto and the user-data format flags.
DriveOffer nvmeOffer(bool sanitize, bool format = false) {
    DriveOffer o;
    o.bus = DriveBus::Nvme;
    o.serial = "DISK-7";
    o.sanitizeBlock = sanitize;
    o.formatCrypto = o.formatUserData = format;
    return o;
}

// security sets both the normal and the enhanced security erase flags; frozen blocks the security
// erase, as a later case expects.
DriveOffer ataOffer(bool sanitizeOverwrite, bool security, bool frozen = false) {
    DriveOffer o;
    o.bus = DriveBus::Ata;
    o.serial = "DISK-7";
    o.sanitizeOverwrite = sanitizeOverwrite;
    o.security = o.securityEnhanced = security;
    o.securityFrozen = frozen;
    return o;
}

// One FakeEngine serves every session of a test, each session under its own token.
class DisposalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kes-dispose-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    struct Run {
        SessionEnd end;
        EngineScript engine;
        std::string log; // the agent's standard error
    };

    // One agent session in this process for a disposal of a disk file with the pattern.
    Run dispose(const std::string& pattern, const std::string& diskPath, AgentSettings settings,
                std::uint64_t size = kSize) {
        // n is static, so it keeps counting across every dispose call in the whole test program
        // and each session gets a fresh token.
        static int n = 0;
        ++n;
        EngineScript sc;
        // The job names its disk by serial and size only; the session's disk entry and the drive
        // offers use the same serial "DISK-7".
        sc.job = {{"type", "dispose"},     {"disk", {{"serial", "DISK-7"}, {"size", size}}},
                  {"restart", "poweroff"}, {"env", json::object()},
                  {"script", ""},          {"pattern", pattern},
                  {"steps", json::array()}};
        sc.restart = "poweroff";
        // The script is registered under the token before the session starts, so the engine can
        // recognise the connecting agent.
        engine_.expect(token(n), sc);
        SessionOptions o;
        o.host = "127.0.0.1";
        o.port = engine_.port();
        o.fingerprint = engine_.fingerprint();
        o.token = token(n);
        o.mac = "0011223344AA";
        // These values reappear under "disk" in the disposal record, as the record test checks.
        o.disks = {Disk{diskPath, size, "Lab disk", "DISK-7"}};
        o.timeout = 20;
        // Overrides any caller value with 1 ms so polling the fake drive does not slow the tests.
        settings.drivePoll = std::chrono::milliseconds(1);
        o.settings = std::move(settings);
        Run run;
        ::testing::internal::CaptureStderr();
        run.end = runSession(o);
        run.log = ::testing::internal::GetCapturedStderr();
        // Fetched after the session ends, holding the result and the progress messages the agent
        // sent.
        run.engine = engine_.script(token(n));
        return run;
    }

    fs::path dir_;
    FakeEngine engine_;
};

// Same two verified passes, random then zeros; Sanitize=Yes asks for the drive's own command with
// the passes as fallback, and Sanitize=No never even identifies the drive.
const char* const kAsks = "Version=1\nSanitize=Yes\nPass=Random Verify\nPass=Byte 00 Verify\n";
const char* const kDoesNotAsk = "Version=1\nSanitize=No\nPass=Random Verify\nPass=Byte 00 Verify\n";

TEST_F(DisposalTest, TheDrivesOwnEraseWhereAskedAndOfferedElseThePasses) {
    struct Case {
        const char* what;
        const char* pattern;
        DriveOffer offer;
        Ends ends;
        bool keepsPassword;
        // What the agent does and records.
        const char* method;
        int passes;
        bool verified;
        bool overwritten; // every byte is the last pass's
        std::vector<std::string> commands;
        const char* driveNote; // in the record's "drive" (fallback); "" none
    };
    // Where the drive's command does the work, passes is 0 and nothing is verified by read-back;
    // every fallback runs both passes and verifies them.
    const std::vector<Case> cases = {
        {"not asked: the drive is not even asked",
         kDoesNotAsk,
         nvmeOffer(true),
         Ends::Success,
         false,
         "overwrite",
         2,
         true,
         true,
         {},
         ""},
        {"asked, the disk offers nothing",
         kAsks,
         DriveOffer{},
         Ends::Success,
         false,
         "overwrite",
         2,
         true,
         true,
         {"identify"},
         "offers no sanitize command"},
        {"asked, NVMe sanitize succeeds",
         kAsks,
         nvmeOffer(true),
         Ends::Success,
         false,
         "sanitize",
         0,
         false,
         false,
         {"identify", "sanitize NVMe Sanitize (block erase)", "poll", "poll", "poll"},
         ""},
        {"asked, NVMe sanitize fails while running",
         kAsks,
         nvmeOffer(true),
         Ends::Failure,
         false,
         "overwrite",
         2,
         true,
         true,
         {"identify", "sanitize NVMe Sanitize (block erase)", "poll", "poll", "poll",
          "exit-failure-mode"},
         "NVMe Sanitize (block erase) failed"},
        {"asked, NVMe sanitize aborted",
         kAsks,
         nvmeOffer(true),
         Ends::Abort,
         false,
         "overwrite",
         2,
         true,
         true,
         {"identify", "sanitize NVMe Sanitize (block erase)"},
         "NVMe Sanitize (block erase) was refused"},
        {"asked, NVMe format with secure erase succeeds",
         kAsks,
         nvmeOffer(false, true),
         Ends::Success,
         false,
         "secure-erase",
         0,
         false,
         false,
         {"identify", "sanitize NVMe Format (cryptographic erase)"},
         ""},
        {"asked, NVMe format with secure erase fails",
         kAsks,
         nvmeOffer(false, true),
         Ends::Failure,
         false,
         "overwrite",
         2,
         true,
         true,
         {"identify", "sanitize NVMe Format (cryptographic erase)"},
         "NVMe Format (cryptographic erase) failed"},
        {"asked, ATA sanitize overwrite succeeds",
         kAsks,
         ataOffer(true, true),
         Ends::Success,
         false,
         "sanitize",
         0,
         false,
         false,
         {"identify", "sanitize ATA Sanitize (overwrite)", "poll", "poll", "poll"},
         ""},
        {"asked, ATA security erase succeeds",
         kAsks,
         ataOffer(false, true),
         Ends::Success,
         false,
         "secure-erase",
         0,
         false,
         false,
         {"identify", "set-password", "security-erase enhanced", "identify"},
         ""},
        {"asked, ATA security erase leaves the password: it is taken away",
         kAsks,
         ataOffer(false, true),
         Ends::Success,
         true,
         "secure-erase",
         0,
         false,
         false,
         {"identify", "set-password", "security-erase enhanced", "identify", "disable-password"},
         ""},
        {"asked, ATA security erase fails: the password goes",
         kAsks,
         ataOffer(false, true),
         Ends::Failure,
         false,
         "overwrite",
         2,
         true,
         true,
         {"identify", "set-password", "security-erase enhanced", "identify", "disable-password"},
         "ATA Security Erase (enhanced) failed"},
        {"asked, ATA password refused",
         kAsks,
         ataOffer(false, true),
         Ends::Abort,
         false,
         "overwrite",
         2,
         true,
         true,
         {"identify", "set-password"},
         "refused the password"},
        {"asked, ATA security frozen",
         kAsks,
         ataOffer(false, true, true),
         Ends::Success,
         false,
         "overwrite",
         2,
         true,
         true,
         {"identify"},
         "frozen"},
        {"asked, the drive is not the job's disk",
         kAsks,
         [] {
             // A serial other than the job's disk makes the agent stop after identify and fall
             // back; the note quotes the serial it saw.
             DriveOffer o = nvmeOffer(true);
             o.serial = "ANOTHER";
             return o;
         }(),
         Ends::Success,
         false,
         "overwrite",
         2,
         true,
         true,
         {"identify"},
         "\"ANOTHER\""},
    };
    // n gives each case its own disk file and seed, so a case never sees another's leftovers.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path disk = dir_ / ("disk" + std::to_string(++n));
        // Random starting contents make all-zero contents afterwards meaningful proof that
        // something erased the disk.
        const Bytes before = randomBytes(kSize, static_cast<unsigned>(n));
        writeFile(disk, before);
        FakeDrive drive;
        drive.offer = c.offer;
        drive.ends = c.ends;
        drive.keepsPassword = c.keepsPassword;
        AgentSettings settings;
        // drive is a local that outlives dispose, which uses it only during the session.
        settings.drives = &drive;
        const Run run = dispose(c.pattern, disk.string(), settings);

        // Every case here must still end successfully, including those that fell back to the
        // passes.
        EXPECT_EQ(run.end.exitCode, kExitOk) << run.log;
        EXPECT_EQ(run.end.restart, "poweroff");
        const json& r = run.engine.result;
        EXPECT_EQ(r["ok"], true) << r.dump();
        const json& d = r["disposal"];
        EXPECT_EQ(d["method"], c.method) << d.dump();
        EXPECT_EQ(d["passes"], c.passes) << d.dump();
        EXPECT_EQ(d["verified"], c.verified) << d.dump();
        EXPECT_EQ(d["bytes"], kSize);
        EXPECT_EQ(drive.commands, c.commands);
        // Checked in every case, including failures, since a leftover password would lock the
        // drive.
        EXPECT_FALSE(drive.passwordLeft()) << "the drive would lock at its next start";
        // A note of "" has a NUL first character, meaning no "drive" key may appear in the record.
        if (*c.driveNote)
            EXPECT_NE(d.value("drive", std::string()).find(c.driveNote), std::string::npos)
                << d.dump();
        else
            EXPECT_FALSE(d.contains("drive")) << d.dump();

        const Bytes after = readFile(disk);
        ASSERT_EQ(after.size(), kSize);
        // The last pass is Byte 00, so every byte is zero, and written is two full passes: 2 ×
        // 5242980 = 10485960 bytes.
        if (c.overwritten) {
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](auto b) { return b == 0; }))
                << "the passes cover the whole disk";
            EXPECT_EQ(r["written"], 2 * kSize);
        } else {
            // The drive did the work (this fake zeroes the file): the agent's passes wrote
            // nothing, and the progress showed the drive's command through to its end.
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](auto b) { return b == 0; }));
            EXPECT_EQ(r["written"], 0);
            ASSERT_FALSE(run.engine.progress.empty());
            const json& last = run.engine.progress.back();
            // rfind with position 0 only matches at the start, so this is a starts-with check.
            EXPECT_EQ(last["step"].get<std::string>().rfind("Drive erase: ", 0), 0u) << last.dump();
            // The final progress message must report the whole disk done, even though the drive,
            // not the agent, did the writing.
            EXPECT_EQ(last["done"], kSize);
            EXPECT_EQ(last["step"], "Drive erase: " + d["command"].get<std::string>());
        }
    }
}

// Both drives end in failure and then refuse the recovery step; the job must fail instead of
// falling back.
TEST_F(DisposalTest, ADriveStuckInItsFailureStateOrKeepingThePasswordFailsTheJob) {
    // The drive cannot be brought out of its failure state: no pass could write it.
    struct StuckDrive : FakeDrive {
        // Calls the base to record the command, then reports failure, so the drive stays in its
        // failure state.
        CommandStatus exitFailureMode(const Disk& d, DriveErase e) override {
            FakeDrive::exitFailureMode(d, e);
            return {false, "the drive aborted the command"};
        }
    };
    // The password cannot be taken away after a failed erase.
    struct LockingDrive : FakeDrive {
        CommandStatus disablePassword(const Disk& d, const AtaPassword& p) override {
            FakeDrive::disablePassword(d, p);
            return {false, "the drive aborted the command"};
        }
    };
    StuckDrive stuck;
    stuck.offer = nvmeOffer(true);
    stuck.ends = Ends::Failure;
    LockingDrive locking;
    locking.offer = ataOffer(false, true);
    locking.ends = Ends::Failure;
    const std::pair<FakeDrive*, const char*> cases[] = {{&stuck, "stays in its failure state"},
                                                        {&locking, "will lock at its next start"}};
    int n = 0;
    // Each drive gets its own file and seed, and the error must contain the matching phrase.
    for (const auto& [drive, says] : cases) {
        SCOPED_TRACE(says);
        const fs::path disk = dir_ / ("disk" + std::to_string(++n));
        const Bytes before = randomBytes(kSize, 40u + static_cast<unsigned>(n));
        writeFile(disk, before);
        AgentSettings settings;
        settings.drives = drive;
        const Run run = dispose(kAsks, disk.string(), settings);
        EXPECT_EQ(run.end.exitCode, kExitJobFailed);
        const json& r = run.engine.result;
        EXPECT_EQ(r["ok"], false);
        EXPECT_NE(r["error"].get<std::string>().find(says), std::string::npos) << r.dump();
        EXPECT_EQ(r["disposal"]["verified"], false);
        EXPECT_EQ(r["written"], 0);
        // No pass ran: all that changed is the marker blocks written before the command.
        const Bytes after = readFile(disk);
        ASSERT_EQ(after.size(), before.size());
        std::size_t changed = 0;
        for (std::size_t i = 0; i < after.size(); ++i)
            changed += after[i] != before[i];
        // The bound is 64 marker blocks of 4096 bytes = 262144 bytes; any larger difference would
        // mean a pass wrote to the disk.
        EXPECT_LE(changed, 64u * 4096u) << "no pass ran";
    }
}

TEST_F(DisposalTest, TheSecurityErasePasswordIsRandomAndNeverReported) {
    std::vector<std::string> seen;
    // One successful and one failed security erase; each must set exactly one 32-byte password.
    for (const Ends ends : {Ends::Success, Ends::Failure}) {
        const fs::path disk = dir_ / (ends == Ends::Success ? "ok" : "failed");
        writeFile(disk, randomBytes(kSize, 77));
        FakeDrive drive;
        drive.offer = ataOffer(false, true);
        drive.ends = ends;
        AgentSettings settings;
        settings.drives = &drive;
        const Run run = dispose(kAsks, disk.string(), settings);
        ASSERT_EQ(drive.passwords.size(), 1u);
        const std::string password = drive.passwords[0];
        ASSERT_EQ(password.size(), 32u);
        seen.push_back(password);

        // Nowhere in what went to the engine or to the log, as text or in hexadecimal.
        std::string hex, HEX;
        // Builds the lowercase and uppercase hexadecimal spellings, since a leak might be
        // formatted either way.
        for (const unsigned char ch : password) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", ch);
            hex += b;
            std::snprintf(b, sizeof b, "%02X", ch);
            HEX += b;
        }
        std::string reported = run.engine.result.dump() + run.log;
        for (const json& p : run.engine.progress)
            reported += p.dump();
        // The first 8 bytes are searched too, to catch a partial leak.
        for (const std::string& secret : {password, hex, HEX, password.substr(0, 8)})
            EXPECT_EQ(reported.find(secret), std::string::npos) << "the password leaked";
        // After success the last command is the second identify; after failure it is
        // disable-password without " with another password", so the same password was used.
        EXPECT_EQ(drive.commands.back(), ends == Ends::Success ? "identify" : "disable-password")
            << "the password that was set is the one taken away";
    }
    // The two erases ran with different passwords.
    EXPECT_NE(seen[0], seen[1]) << "a fresh password for every erase";
}

// A disk layer that hands back other bytes than those written, from the given sync on: the
// disk dropping or remapping writes.
class ForgetfulDisk final : public DiskIo {
public:
    // Wraps a real disk; once after_ syncs have happened, every read covering byte at_ returns
    // that byte with bit 0x40 flipped, so it always differs from what was written.
    ForgetfulDisk(std::unique_ptr<DiskIo> inner, int corruptAfterSyncs, std::uint64_t at)
        : inner_(std::move(inner)), after_(corruptAfterSyncs), at_(at) {}
    bool read(std::uint8_t* p, std::size_t n, std::uint64_t offset) override {
        if (!inner_->read(p, n, offset)) return false;
        if (syncs_ >= after_ && at_ >= offset && at_ < offset + n) p[at_ - offset] ^= 0x40;
        return true;
    }
    bool write(const std::uint8_t* p, std::size_t n, std::uint64_t offset) override {
        return inner_->write(p, n, offset);
    }
    // Counts syncs; the flip starts when the count reaches after_.
    bool sync() override {
        ++syncs_;
        return inner_->sync();
    }

private:
    std::unique_ptr<DiskIo> inner_;
    int syncs_ = 0;
    const int after_;
    const std::uint64_t at_;
};

TEST_F(DisposalTest, AReadBackThatDoesNotMatchFailsTheJobNamingThePass) {
    const fs::path disk = dir_ / "remapping";
    writeFile(disk, randomBytes(kSize, 5));
    // kSize − 7 = 5242973, inside the 100-byte tail past the last whole block.
    const std::uint64_t badByte = kSize - 7; // in the last, short block
    AgentSettings settings;
    settings.openDisk = [&](const Disk& d, std::string& error) -> std::unique_ptr<DiskIo> {
        auto inner = openDiskIo(d.device, error);
        if (!inner) return nullptr;
        // With a threshold of 2 syncs, the test expects pass 1 to verify and pass 2 to fail.
        return std::make_unique<ForgetfulDisk>(std::move(inner), 2, badByte);
    };
    // Three passes, the last a Byte FF pass without Verify, which must never run after pass 2
    // fails.
    const Run run = dispose("Version=1\nPass=Byte 00 Verify\nPass=Random Verify\nPass=Byte FF\n",
                            disk.string(), settings);

    EXPECT_EQ(run.end.exitCode, kExitJobFailed);
    const json& r = run.engine.result;
    EXPECT_EQ(r["ok"], false);
    const std::string error = r["error"];
    EXPECT_NE(error.find("Pass 2 of 3 failed verification"), std::string::npos) << error;
    EXPECT_NE(error.find("at byte " + std::to_string(badByte)), std::string::npos) << error;
    EXPECT_EQ(r["disposal"]["verified"], false);
    EXPECT_EQ(r["disposal"]["passes"], 2) << "the pass that failed is the last one run";
    EXPECT_EQ(r["disposal"]["method"], "overwrite");
    // Passes 1 and 2 were both written in full before pass 2's read-back failed.
    EXPECT_EQ(r["written"], 2 * kSize);
    for (const json& p : run.engine.progress)
        EXPECT_NE(p["pass"], 3) << "nothing after the pass that failed: " << p.dump();
    EXPECT_NE(run.log.find("Pass 2 of 3 failed verification"), std::string::npos);
    const Bytes after = readFile(disk);
    // Not every byte is 0xFF, proving pass 3 never wrote.
    EXPECT_FALSE(std::all_of(after.begin(), after.end(), [](auto b) { return b == 0xFF; }));
}

// A disk that takes no writes (an ATA drive locked with somebody else's password).
class RefusingDisk final : public DiskIo {
public:
    // Reads pass through, but every write fails with errno EIO, which appears as "Input/output
    // error" in the expected messages.
    explicit RefusingDisk(std::unique_ptr<DiskIo> inner) : inner_(std::move(inner)) {}
    bool read(std::uint8_t* p, std::size_t n, std::uint64_t offset) override {
        return inner_->read(p, n, offset);
    }
    bool write(const std::uint8_t*, std::size_t, std::uint64_t) override {
        errno = EIO;
        return false;
    }
    bool sync() override { return inner_->sync(); }

private:
    std::unique_ptr<DiskIo> inner_;
};

// A disk whose reads fail from its second sync on: after the drive's command, which comes
// after the markers' sync.
class UnreadableDisk final : public DiskIo {
public:
    explicit UnreadableDisk(std::unique_ptr<DiskIo> inner) : inner_(std::move(inner)) {}
    bool read(std::uint8_t* p, std::size_t n, std::uint64_t offset) override {
        // The first sync follows the marker writes and the second follows the drive's command, so
        // reads fail from then on.
        if (syncs_ >= 2) {
            errno = EIO;
            return false;
        }
        return inner_->read(p, n, offset);
    }
    bool write(const std::uint8_t* p, std::size_t n, std::uint64_t offset) override {
        return inner_->write(p, n, offset);
    }
    bool sync() override {
        ++syncs_;
        return inner_->sync();
    }

private:
    std::unique_ptr<DiskIo> inner_;
    int syncs_ = 0;
};

// How the job's disk is opened in a case.
enum class Io { Plain, RefusesWrites, ForgetsNearTheEnd, UnreadableAfterTheCommand };

// The record the engine certifies from, case by case: what the pattern asks, what the drive
// offers and does, and what the agent could see for itself.
TEST_F(DisposalTest, TheRecordSaysExactlyWhatWasDoneAndHowItWasChecked) {
    // Sanitize=Required permits no fallback: without the drive's command the expected record shows
    // no passes run.
    const std::string required =
        "Version=1\nSanitize=Required\nPass=Random Verify\nPass=Byte 00 Verify\n";
    // The built-in Quick pattern has a single pass, which the record expects to be checked by a
    // sampled read-back.
    const std::string quick = imaging::builtInDisposalPattern(imaging::DisposalLevel::Quick);
    // Builds the part of the record that describes the drive's command and its marker check.
    const auto drive = [](DriveErase erase, const char* outcome, bool succeeded, json markers) {
        return json{{"erase", eraseKey(erase)},
                    {"command", eraseName(erase)},
                    {"commandOutcome", outcome},
                    {"commandSucceeded", succeeded},
                    {"markers", std::move(markers)}};
    };
    const auto passes = [](const char* method, int run, int planned, bool verified,
                           const char* verification) {
        return json{{"method", method}, {"passes", run},        {"passesPlanned", planned},
                    {"bytes", kSize},   {"verified", verified}, {"verification", verification}};
    };
    // json update adds or replaces top-level keys, so b's keys win, e.g. the "drive" note added to
    // the failed-sanitize records.
    const auto merged = [](json a, const json& b) {
        a.update(b);
        return a;
    };
    // All 64 marker blocks differ afterwards: the erase is confirmed.
    const json allGone{{"blocks", 64}, {"changed", 64}};
    // Only the block count, no comparison: the markers are not checked after a failed command.
    const json notChecked{{"blocks", 64}};
    const char* const noCommand = "The disk offers no sanitize command.";
    const std::uint64_t forgotten = kSize - 7;
    DriveOffer nvmeCrypto = nvmeOffer(false);
    nvmeCrypto.sanitizeCrypto = true;
    // A drive locked by a password the agent never set; with writes refused, the expected record
    // shows pass 1 started and the job failed.
    DriveOffer locked = ataOffer(true, true);
    locked.securityEnabled = locked.securityLocked = true;

    struct Case {
        const char* what;
        std::string pattern;
        DriveOffer offer;
        Ends ends;
        Effect effect;
        Io io;
        bool ok;
        std::string error; // the whole of RESULT error
        json disposal;     // all but "disk"
        // True when the fake saw a "sanitize" or "set-password" command, i.e. an erase was
        // actually attempted.
        bool driveCommandIssued;
    };
    const std::vector<Case> cases = {
        {"NVMe sanitize, every marker gone", kAsks, nvmeOffer(true), Ends::Success, Effect::Zeros,
         Io::Plain, true, "",
         merged(
             passes("sanitize", 0, 2, false, "drive report only"),
             drive(DriveErase::NvmeSanitizeBlock, "sanitize status log: completed", true, allGone)),
         true},
        {"NVMe sanitize crypto erase", kAsks, nvmeCrypto, Ends::Success, Effect::Random, Io::Plain,
         true, "",
         merged(passes("sanitize", 0, 2, false, "drive report only"),
                drive(DriveErase::NvmeSanitizeCrypto, "sanitize status log: completed", true,
                      allGone)),
         true},
        {"NVMe Format NVM crypto erase", kAsks, nvmeOffer(false, true), Ends::Success,
         Effect::Random, Io::Plain, true, "",
         merged(passes("secure-erase", 0, 2, false, "drive report only"),
                drive(DriveErase::NvmeFormatCrypto, "completed (the command returned success)",
                      true, allGone)),
         true},
        {"ATA sanitize overwrite", kAsks, ataOffer(true, true), Ends::Success, Effect::Zeros,
         Io::Plain, true, "",
         merged(passes("sanitize", 0, 2, false, "drive report only"),
                drive(DriveErase::AtaSanitizeOverwrite, "sanitize status: completed without error",
                      true, allGone)),
         true},
        {"ATA enhanced security erase", kAsks, ataOffer(false, true), Ends::Success, Effect::Zeros,
         Io::Plain, true, "",
         merged(passes("secure-erase", 0, 2, false, "drive report only"),
                drive(DriveErase::AtaSecurityEraseEnhanced,
                      "completed (the command returned success)", true, allGone)),
         true},
        {"Required, and the drive's command does it", required, nvmeOffer(true), Ends::Success,
         Effect::Zeros, Io::Plain, true, "",
         merged(
             passes("sanitize", 0, 2, false, "drive report only"),
             drive(DriveErase::NvmeSanitizeBlock, "sanitize status log: completed", true, allGone)),
         true},
        {"a format that answers success and erases nothing", kAsks, nvmeOffer(false, true),
         Ends::Success, Effect::Nothing, Io::Plain, false,
         "NVMe Format (cryptographic erase) reported success, but 64 of 64 sampled blocks "
         "still hold what was written before it: the disk was not erased.",
         merged(passes("none", 0, 2, false, "none"),
                drive(DriveErase::NvmeFormatCrypto, "completed (the command returned success)",
                      true, {{"blocks", 64}, {"changed", 0}})),
         true},
        {"a sanitize that does not reach the last block", kAsks, nvmeOffer(true), Ends::Success,
         Effect::SparesLastKb, Io::Plain, false,
         "NVMe Sanitize (block erase) reported success, but 1 of 64 sampled blocks still hold "
         "what was written before it: the disk was not erased.",
         merged(passes("none", 0, 2, false, "none"),
                drive(DriveErase::NvmeSanitizeBlock, "sanitize status log: completed", true,
                      {{"blocks", 64}, {"changed", 63}})),
         true},
        {"the markers cannot be read back after the command", kAsks, nvmeOffer(true), Ends::Success,
         Effect::Zeros, Io::UnreadableAfterTheCommand, false,
         "NVMe Sanitize (block erase) reported success, but 64 of 64 sampled blocks could not "
         "be read back afterwards (Input/output error): the erase cannot be confirmed.",
         merged(passes("none", 0, 2, false, "none"),
                drive(DriveErase::NvmeSanitizeBlock, "sanitize status log: completed", true,
                      {{"blocks", 64}, {"changed", 0}, {"unreadable", 64}})),
         true},
        {"not offered, Yes: the passes", kAsks, DriveOffer{}, Ends::Success, Effect::Zeros,
         Io::Plain, true, "",
         merged(passes("overwrite", 2, 2, true, "full read-back"), {{"drive", noCommand}}), false},
        {"not offered, Required: nothing", required, DriveOffer{}, Ends::Success, Effect::Zeros,
         Io::Plain, false,
         std::string("The pattern requires the drive's own erase command; no passes were run. ") +
             noCommand,
         merged(passes("none", 0, 2, false, "none"), {{"drive", noCommand}}), false},
        {"ATA security frozen: the passes", kAsks, ataOffer(false, true, true), Ends::Success,
         Effect::Zeros, Io::Plain, true, "",
         merged(passes("overwrite", 2, 2, true, "full read-back"),
                {{"drive", "The drive offers no sanitize command, and its security erase is "
                           "frozen."}}),
         false},
        {"ATA locked with a password the agent did not set", kAsks, locked, Ends::Success,
         Effect::Zeros, Io::RefusesWrites, false,
         "", // the write error, checked below
         merged(passes("none", 1, 2, false, "none"),
                {{"drive", "The drive is locked with a password the agent did not set: its "
                           "erase commands cannot be used."}}),
         false},
        {"the markers cannot be written: the drive's command is not used", kAsks, nvmeOffer(true),
         Ends::Success, Effect::Zeros, Io::RefusesWrites, false, "",
         merged(passes("none", 1, 2, false, "none"),
                {{"drive", "NVMe Sanitize (block erase) was not used: the marker blocks could "
                           "not be written (Input/output error)."}}),
         false},
        {"a failed sanitize, Yes: the passes", kAsks, nvmeOffer(true), Ends::Failure, Effect::Zeros,
         Io::Plain, true, "",
         merged(merged(passes("overwrite", 2, 2, true, "full read-back"),
                       drive(DriveErase::NvmeSanitizeBlock, "the drive reports the sanitize failed",
                             false, notChecked)),
                {{"drive", "NVMe Sanitize (block erase) failed: the drive reports the sanitize "
                           "failed."}}),
         true},
        {"a failed sanitize, Required: nothing", required, nvmeOffer(true), Ends::Failure,
         Effect::Zeros, Io::Plain, false,
         "The pattern requires the drive's own erase command; no passes were run. NVMe "
         "Sanitize (block erase) failed: the drive reports the sanitize failed.",
         merged(merged(passes("none", 0, 2, false, "none"),
                       drive(DriveErase::NvmeSanitizeBlock, "the drive reports the sanitize failed",
                             false, notChecked)),
                {{"drive", "NVMe Sanitize (block erase) failed: the drive reports the sanitize "
                           "failed."}}),
         true},
        {"passes with Verify", kDoesNotAsk, nvmeOffer(true), Ends::Success, Effect::Zeros,
         Io::Plain, true, "", passes("overwrite", 2, 2, true, "full read-back"), false},
        {"the last pass without Verify is sampled", "Version=1\nPass=Random Verify\nPass=Byte 00\n",
         DriveOffer{}, Ends::Success, Effect::Zeros, Io::Plain, true, "",
         merged(passes("overwrite", 2, 2, true, "sampled read-back"), {{"sampledShare", 1.0}}),
         false},
        {"Quick: a sampled read-back", quick, DriveOffer{}, Ends::Success, Effect::Zeros, Io::Plain,
         true, "",
         merged(passes("overwrite", 1, 1, true, "sampled read-back"), {{"sampledShare", 1.0}}),
         false},
        {"Quick: the sample does not read back", quick, DriveOffer{}, Ends::Success, Effect::Zeros,
         Io::ForgetsNearTheEnd, false,
         "Pass 1 of 1 failed the sampled read-back: the disk does not read back what was "
         "written at byte " +
             std::to_string(forgotten) + ".",
         merged(passes("none", 1, 1, false, "sampled read-back"), {{"sampledShare", 1.0}}), false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path disk = dir_ / ("record" + std::to_string(++n));
        const Bytes before = randomBytes(kSize, 100u + static_cast<unsigned>(n));
        writeFile(disk, before);
        FakeDrive fake;
        fake.offer = c.offer;
        fake.ends = c.ends;
        fake.effect = c.effect;
        AgentSettings settings;
        settings.drives = &fake;
        // Captures c by reference; the hook runs only inside dispose in this same iteration.
        settings.openDisk = [&](const Disk& d, std::string& error) -> std::unique_ptr<DiskIo> {
            auto inner = openDiskIo(d.device, error);
            if (!inner || c.io == Io::Plain) return inner;
            if (c.io == Io::RefusesWrites) return std::make_unique<RefusingDisk>(std::move(inner));
            if (c.io == Io::UnreadableAfterTheCommand)
                return std::make_unique<UnreadableDisk>(std::move(inner));
            // ForgetsNearTheEnd corrupts after the first sync, i.e. the read-back of the single
            // Quick pass.
            return std::make_unique<ForgetfulDisk>(std::move(inner), 1, forgotten);
        };
        const Run run = dispose(c.pattern, disk.string(), settings);

        const json& r = run.engine.result;
        EXPECT_EQ(r["ok"], c.ok) << r.dump();
        EXPECT_EQ(run.end.exitCode, c.ok ? kExitOk : kExitJobFailed) << run.log;
        // With refused writes the expected error names the disk path, so it is built here, as
        // "Pass 1: cannot write the disk <path>: Input/output error."
        const std::string error =
            !c.error.empty() ? c.error
            : c.io == Io::RefusesWrites
                ? "Pass 1: cannot write the disk " + disk.string() + ": Input/output error."
                : "";
        EXPECT_EQ(r["error"], error);
        json expected = c.disposal;
        // The disk part of every record; a plain file reports interface "file".
        expected["disk"] = {{"device", disk.string()},
                            {"model", "Lab disk"},
                            {"serial", "DISK-7"},
                            {"size", kSize},
                            {"interface", "file"}};
        // Compared as a whole, so any extra, missing or differing key fails the case.
        EXPECT_EQ(r["disposal"], expected) << r["disposal"].dump(1);
        const bool issued =
            std::any_of(fake.commands.begin(), fake.commands.end(), [](const std::string& s) {
                return s.rfind("sanitize ", 0) == 0 || s.rfind("set-password", 0) == 0;
            });
        EXPECT_EQ(issued, c.driveCommandIssued);
        // No pass ran where the drive's command stood in for them or the job stopped first.
        if (c.disposal["passes"] == 0) {
            EXPECT_EQ(r["written"], 0);
        }
    }
}

// A disk of any size that keeps nothing: writes are taken and forgotten, reads give zeros
// (what a pass of zeros left) but for one byte that may be set to read back wrong. The
// reads since the last sync go to a list that outlives the disk.
using Reads = std::vector<std::pair<std::uint64_t, std::size_t>>;

// Lets disks of several GiB be tested without storage; only the read pattern and one chosen bad
// byte matter.
class RecordingDisk final : public DiskIo {
public:
    RecordingDisk(Reads& reads, std::uint64_t flipAt) : reads_(reads), flipAt_(flipAt) {}
    bool read(std::uint8_t* p, std::size_t n, std::uint64_t offset) override {
        reads_.emplace_back(offset, n);
        std::fill(p, p + n, 0);
        // Sets the bad byte to 1 where the reader expects the zeros of a Byte 00 pass.
        if (flipAt_ >= offset && flipAt_ < offset + n) p[flipAt_ - offset] = 1;
        return true;
    }
    bool write(const std::uint8_t*, std::size_t, std::uint64_t) override { return true; }
    bool sync() override {
        // Clearing on sync leaves only the reads after the last sync, which here are the sampled
        // read-back.
        reads_.clear();
        return true;
    }

private:
    // A reference to the test's vector, so the reads can be examined after the disk is gone.
    Reads& reads_;
    const std::uint64_t flipAt_;
};

TEST_F(DisposalTest, TheSampledReadBackTakesAtLeastOnePercentSpreadOverTheWholeDisk) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    const std::string quick = imaging::builtInDisposalPattern(imaging::DisposalLevel::Quick);
    Reads reads;
    // All ones is beyond any disk size, so no byte reads back wrong until flipAt is set.
    std::uint64_t flipAt = ~std::uint64_t{0};
    AgentSettings settings;
    // flipAt is captured by reference, so changing it affects the disks opened by later sessions.
    settings.openDisk = [&](const Disk&, std::string&) -> std::unique_ptr<DiskIo> {
        return std::make_unique<RecordingDisk>(reads, flipAt);
    };
    const struct {
        const char* what;
        std::uint64_t size;
        std::uint64_t sampled; // bytes read back
    } cases[] = {
        {"tiny: all of it", 3 * MiB + 5, 3 * MiB + 5},
        {"small: sixteen reads", 40 * MiB, 16 * MiB},
        {"odd size: sixteen reads, the last one ending at the end", 40 * MiB + 100, 16 * MiB},
        {"large: one percent", 4096 * MiB, 41 * MiB}, // 1% of 4 GiB is 40.96 MiB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The size is passed explicitly; the RecordingDisk never reads the file at this path.
        const Run run = dispose(quick, (dir_ / "virtual").string(), settings, c.size);
        ASSERT_EQ(run.engine.result["ok"], true) << run.engine.result.dump();
        const json& d = run.engine.result["disposal"];
        EXPECT_EQ(d["verification"], "sampled read-back");
        EXPECT_EQ(d["verified"], true);
        // Expected share is sampled / size, e.g. 16 MiB / 40 MiB = 0.4, and 41 / 4096 ≈ 0.01001
        // for the large case.
        EXPECT_DOUBLE_EQ(d["sampledShare"].get<double>(),
                         static_cast<double>(c.sampled) / static_cast<double>(c.size));
        EXPECT_GE(d["sampledShare"].get<double>(), 0.01);

        Reads sorted = reads;
        ASSERT_FALSE(sorted.empty());
        std::sort(sorted.begin(), sorted.end());
        std::uint64_t total = 0, end = 0, widestGap = 0;
        for (const auto& [at, n] : sorted) {
            EXPECT_LE(n, MiB);
            // Reads never overlap, and each starts at or after the previous one's end.
            EXPECT_GE(at, end) << "no byte is read twice";
            widestGap = std::max(widestGap, at - end);
            end = at + n;
            total += n;
        }
        EXPECT_EQ(total, c.sampled);
        EXPECT_EQ(sorted.front().first, 0u) << "the first MiB";
        EXPECT_EQ(end, c.size) << "the last MiB";
        // Evenly spread: no stretch left out is much wider than what lies between the reads
        // shared out evenly.
        const std::uint64_t even = (c.size - total) / std::max<std::size_t>(1, sorted.size() - 1);
        EXPECT_LE(widestGap, even + 4096);
    }

    // Random data read back from offsets that are not on its cipher's 16-byte blocks: the
    // last MiB of a disk whose size is not a multiple of 16.
    {
        // 17 MiB + 100 is not a multiple of 16, so the final MiB starts off the cipher's block
        // boundary.
        const std::uint64_t odd = 17 * MiB + 100;
        const fs::path file = dir_ / "odd";
        writeFile(file, Bytes(odd, 0x5A));
        // A real file with default settings; a Random pass without Verify gets only a sampled
        // check.
        const Run run = dispose("Version=1\nPass=Random\n", file.string(), AgentSettings{}, odd);
        EXPECT_EQ(run.engine.result["ok"], true) << run.engine.result.dump();
        EXPECT_EQ(run.engine.result["disposal"]["verification"], "sampled read-back");
        EXPECT_LT(run.engine.result["disposal"]["sampledShare"].get<double>(), 1.0);
    }

    // A wrong byte inside a sample in the middle of the disk fails the job, and is named.
    const std::uint64_t size = 40 * MiB;
    // A first clean run to learn where the samples of a 40 MiB disk fall.
    ASSERT_EQ(dispose(quick, (dir_ / "virtual").string(), settings, size).engine.result["ok"],
              true);
    Reads sorted = reads;
    ASSERT_EQ(sorted.size(), 16u);
    std::sort(sorted.begin(), sorted.end());
    // Lands 12345 bytes into the ninth sorted sample; the asserts keep it away from the first and
    // last MiB.
    flipAt = sorted[8].first + 12345;
    ASSERT_GT(flipAt, MiB);
    ASSERT_LT(flipAt, size - MiB);
    // The test expects the same sample offsets as the clean run, so the flipped byte is read back.
    const Run run = dispose(quick, (dir_ / "virtual").string(), settings, size);
    const json& r = run.engine.result;
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "Pass 1 of 1 failed the sampled read-back: the disk does not read back "
                          "what was written at byte " +
                              std::to_string(flipAt) + ".");
    EXPECT_EQ(r["disposal"]["verified"], false);
    // A failed read-back leaves method "none", as in the other failed-verification records.
    EXPECT_EQ(r["disposal"]["method"], "none");
}

} // namespace
} // namespace kes::agenttest
