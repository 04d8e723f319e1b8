// Secure disposal in the agent, run in this process against the stand-in engine on loopback:
// the drive's own erase commands through a fake drive (what the pattern asks x what the drive
// offers x how the command ends), the passes that stand in for them, the random password of
// an ATA security erase, and a read-back that does not match.
#include "fakeengine.h"

#include "agent/drivecommands.h"
#include "agent/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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

constexpr std::size_t kSize = 5 * 1024 * 1024 + 100; // not a multiple of the block size

Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(gen());
    return b;
}

std::string token(int n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", 0x5000 + n);
    return buf;
}

// How the fake drive's erase command ends.
enum class Ends { Success, Failure, Abort };

// A drive as far as its commands go: offers what it is told, records every command (and the
// passwords it was given), and ends the erase as it is told.
class FakeDrive : public DriveCommands {
public:
    DriveOffer offer;
    Ends ends = Ends::Success;
    int runningPolls = 2;       // polls that answer "running" before the end
    bool keepsPassword = false; // the password stays after a successful security erase
    std::vector<std::string> commands;
    std::vector<std::string> passwords; // as set

    DriveOffer identify(const Disk&) override {
        commands.push_back("identify");
        DriveOffer o = offer;
        o.securityEnabled = o.securityEnabled || passwordSet_;
        return o;
    }
    CommandStatus sanitize(const Disk&, DriveErase erase) override {
        commands.push_back(std::string("sanitize ") + eraseName(erase));
        if (ends == Ends::Abort) return {false, "the drive aborted the command"};
        if (eraseBlocks(erase) && ends == Ends::Failure) return {false, "status 0x2"};
        return {true, {}};
    }
    DriveStatus pollStatus(const Disk&, DriveErase) override {
        commands.push_back("poll");
        DriveStatus s;
        if (polls_ < runningPolls) {
            s.state = DriveStatus::State::Running;
            s.fraction = (polls_ + 1.0) / (runningPolls + 1.0);
        } else if (ends == Ends::Success) {
            s.state = DriveStatus::State::Succeeded;
        } else {
            s.text = "the drive reports the sanitize failed";
        }
        ++polls_;
        return s;
    }
    CommandStatus exitFailureMode(const Disk&, DriveErase) override {
        commands.push_back("exit-failure-mode");
        return {true, {}};
    }
    CommandStatus setPassword(const Disk&, const AtaPassword& p) override {
        commands.push_back("set-password");
        if (ends == Ends::Abort) return {false, "the drive aborted the command"};
        passwords.emplace_back(p.bytes.begin(), p.bytes.end());
        passwordSet_ = true;
        return {true, {}};
    }
    CommandStatus securityErase(const Disk&, const AtaPassword& p, bool enhanced,
                                std::chrono::seconds) override {
        commands.push_back(std::string("security-erase ") + (enhanced ? "enhanced" : "normal") +
                           (matches(p) ? "" : " with another password"));
        if (ends != Ends::Success) return {false, "the drive aborted the command"};
        if (!keepsPassword) passwordSet_ = false;
        return {true, {}};
    }
    CommandStatus unlock(const Disk&, const AtaPassword&) override {
        commands.push_back("unlock");
        return {true, {}};
    }
    CommandStatus disablePassword(const Disk&, const AtaPassword& p) override {
        commands.push_back(std::string("disable-password") +
                           (matches(p) ? "" : " with another password"));
        if (matches(p)) passwordSet_ = false;
        return {true, {}};
    }
    bool passwordLeft() const { return passwordSet_; }

private:
    bool matches(const AtaPassword& p) const {
        return !passwords.empty() &&
               passwords.back() == std::string(p.bytes.begin(), p.bytes.end());
    }
    int polls_ = 0;
    bool passwordSet_ = false;
};

DriveOffer nvmeOffer(bool sanitize, bool format = false) {
    DriveOffer o;
    o.bus = DriveBus::Nvme;
    o.serial = "DISK-7";
    o.sanitizeBlock = sanitize;
    o.formatCrypto = o.formatUserData = format;
    return o;
}

DriveOffer ataOffer(bool sanitizeOverwrite, bool security, bool frozen = false) {
    DriveOffer o;
    o.bus = DriveBus::Ata;
    o.serial = "DISK-7";
    o.sanitizeOverwrite = sanitizeOverwrite;
    o.security = o.securityEnhanced = security;
    o.securityFrozen = frozen;
    return o;
}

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
    Run dispose(const std::string& pattern, const std::string& diskPath, AgentSettings settings) {
        static int n = 0;
        ++n;
        EngineScript sc;
        sc.job = {{"type", "dispose"},     {"disk", {{"serial", "DISK-7"}, {"size", kSize}}},
                  {"restart", "poweroff"}, {"env", json::object()},
                  {"script", ""},          {"pattern", pattern},
                  {"steps", json::array()}};
        sc.restart = "poweroff";
        engine_.expect(token(n), sc);
        SessionOptions o;
        o.host = "127.0.0.1";
        o.port = engine_.port();
        o.fingerprint = engine_.fingerprint();
        o.token = token(n);
        o.mac = "0011223344AA";
        o.disks = {Disk{diskPath, kSize, "Lab disk", "DISK-7"}};
        o.timeout = 20;
        settings.drivePoll = std::chrono::milliseconds(1);
        o.settings = std::move(settings);
        Run run;
        ::testing::internal::CaptureStderr();
        run.end = runSession(o);
        run.log = ::testing::internal::GetCapturedStderr();
        run.engine = engine_.script(token(n));
        return run;
    }

    fs::path dir_;
    FakeEngine engine_;
};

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
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path disk = dir_ / ("disk" + std::to_string(++n));
        const Bytes before = randomBytes(kSize, static_cast<unsigned>(n));
        writeFile(disk, before);
        FakeDrive drive;
        drive.offer = c.offer;
        drive.ends = c.ends;
        drive.keepsPassword = c.keepsPassword;
        AgentSettings settings;
        settings.drives = &drive;
        const Run run = dispose(c.pattern, disk.string(), settings);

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
        EXPECT_FALSE(drive.passwordLeft()) << "the drive would lock at its next start";
        if (*c.driveNote)
            EXPECT_NE(d.value("drive", std::string()).find(c.driveNote), std::string::npos)
                << d.dump();
        else
            EXPECT_FALSE(d.contains("drive")) << d.dump();

        const Bytes after = readFile(disk);
        ASSERT_EQ(after.size(), kSize);
        if (c.overwritten) {
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](auto b) { return b == 0; }))
                << "the passes cover the whole disk";
            EXPECT_EQ(r["written"], 2 * kSize);
        } else {
            // The drive did the work (this fake leaves the file alone): the agent wrote
            // nothing, and the progress showed the drive's command through to its end.
            EXPECT_TRUE(after == before);
            EXPECT_EQ(r["written"], 0);
            ASSERT_FALSE(run.engine.progress.empty());
            const json& last = run.engine.progress.back();
            EXPECT_EQ(last["step"].get<std::string>().rfind("Drive erase: ", 0), 0u) << last.dump();
            EXPECT_EQ(last["done"], kSize);
            EXPECT_EQ(last["step"], "Drive erase: " + d["command"].get<std::string>());
        }
    }
}

TEST_F(DisposalTest, ADriveStuckInItsFailureStateOrKeepingThePasswordFailsTheJob) {
    // The drive cannot be brought out of its failure state: no pass could write it.
    struct StuckDrive : FakeDrive {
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
        EXPECT_TRUE(readFile(disk) == before) << "no pass ran";
    }
}

TEST_F(DisposalTest, TheSecurityErasePasswordIsRandomAndNeverReported) {
    std::vector<std::string> seen;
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
        for (const std::string& secret : {password, hex, HEX, password.substr(0, 8)})
            EXPECT_EQ(reported.find(secret), std::string::npos) << "the password leaked";
        EXPECT_EQ(drive.commands.back(), ends == Ends::Success ? "identify" : "disable-password")
            << "the password that was set is the one taken away";
    }
    EXPECT_NE(seen[0], seen[1]) << "a fresh password for every erase";
}

// A disk layer that hands back other bytes than those written, from the given sync on: the
// disk dropping or remapping writes.
class ForgetfulDisk final : public DiskIo {
public:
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
    const std::uint64_t badByte = kSize - 7; // in the last, short block
    AgentSettings settings;
    settings.openDisk = [&](const Disk& d, std::string& error) -> std::unique_ptr<DiskIo> {
        auto inner = openDiskIo(d.device, error);
        if (!inner) return nullptr;
        return std::make_unique<ForgetfulDisk>(std::move(inner), 2, badByte);
    };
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
    EXPECT_EQ(r["written"], 2 * kSize);
    for (const json& p : run.engine.progress)
        EXPECT_NE(p["pass"], 3) << "nothing after the pass that failed: " << p.dump();
    EXPECT_NE(run.log.find("Pass 2 of 3 failed verification"), std::string::npos);
    const Bytes after = readFile(disk);
    EXPECT_FALSE(std::all_of(after.begin(), after.end(), [](auto b) { return b == 0xFF; }));
}

} // namespace
} // namespace kes::agenttest
