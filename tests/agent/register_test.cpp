// Registration: the REGISTER message, and kestrane-agent --register as a process against the
// stand-in engine, with a fake tree of the kernel's files and a file as the keyboard.
#include "agent/register.h"

#include "fakeengine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kes::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(RegisterMessageTest, WhatThePcDoesNotHaveIsLeftOut) {
    Hardware h;
    PromptAnswers a;
    h.uefi = false;
    // The hardware and answers are left empty apart from uefi, and in this case only the two
    // flags, raid and uefi, appear in the message.
    const json bare = registerMessage(h, a);
    // A PC that tells nothing: only the flags, which are always known.
    EXPECT_EQ(bare, (json{{"raid", false}, {"uefi", false}}));

    h.serial = "PC-4711";
    h.manufacturer = "Acme";
    h.model = "M-200";
    h.biosLevel = "2.10";
    h.ecLevel = "1.5";
    h.ramMB = 4096;
    h.networkCard = "8086100E";
    h.video = "1AF41050";
    h.raid = true;
    h.uefi = true;
    h.secureBoot = false;
    // The fields go in the order device, size in bytes, model and serial, and they map to the keys
    // of the same names in the message.
    h.disks = {{"/dev/sda", 512110190592ull, "M-SSD", "S1"}};
    a.contact = "Jane";
    a.location = "Lab 3";
    a.comments = "line one\r\nline two";
    a.profile = "Office";
    // nlohmann objects compare by key and value, so the order written here does not matter.
    // secureBoot appears because it was set, even though it is false.
    EXPECT_EQ(registerMessage(h, a),
              (json{{"serial", "PC-4711"},
                    {"manufacturer", "Acme"},
                    {"model", "M-200"},
                    {"ramMB", 4096},
                    {"networkCard", "8086100E"},
                    {"video", "1AF41050"},
                    {"raid", true},
                    {"biosLevel", "2.10"},
                    {"ecLevel", "1.5"},
                    {"uefi", true},
                    {"secureBoot", false},
                    {"contact", "Jane"},
                    {"location", "Lab 3"},
                    {"comments", "line one\r\nline two"},
                    {"requestedProfile", "Office"},
                    {"disks",
                     json::array({{{"device", "/dev/sda"},
                                   {"size", 512110190592ull},
                                   {"model", "M-SSD"},
                                   {"serial", "S1"}}})}}));
}

TEST(RegisterMessageTest, TextsAreCutAndCleanedOnTheWayOut) {
    Hardware h;
    PromptAnswers a;
    // The 600 characters are cut to 512 and the trailing control character is dropped, so the
    // result is exactly 512 'c'.
    a.contact = std::string(600, 'c') + "\x01";
    a.comments = std::string(520, 'm');
    // The requested profile is cut shorter than the texts: 70 characters come back as 64.
    a.profile = std::string(70, 'p');
    const json m = registerMessage(h, a);
    EXPECT_EQ(m.at("contact"), std::string(512, 'c'));
    EXPECT_EQ(m.at("comments"), std::string(512, 'm'));
    EXPECT_EQ(m.at("requestedProfile"), std::string(64, 'p'));
}

TEST(PromptMessageTest, ReadsThePromptAndRefusesWrongTypes) {
    const json good = {{"title", "Register this PC"},
                       {"captions", {{"contact", "Who"}, {"location", "Where"}, {"comments", "Notes"}}},
                       {"defaults", {{"contact", "Help desk"}, {"location", "B1"}, {"comments", ""}}},
                       {"timeoutSeconds", 90},
                       {"profiles", {"Office", "Lab"}}};
    PromptContent content;
    ASSERT_TRUE(promptFromJson(good, content));
    EXPECT_EQ(content.title, "Register this PC");
    EXPECT_EQ(content.contactCaption, "Who");
    EXPECT_EQ(content.locationCaption, "Where");
    EXPECT_EQ(content.commentsCaption, "Notes");
    EXPECT_EQ(content.contact, "Help desk");
    EXPECT_EQ(content.location, "B1");
    EXPECT_EQ(content.comments, "");
    EXPECT_EQ(content.timeoutSeconds, 90);
    EXPECT_EQ(content.profiles, (std::vector<std::string>{"Office", "Lab"}));

    PromptContent bare;
    // An empty object is accepted, and every field keeps its built-in default, for example the
    // caption "Contact" and no profiles.
    ASSERT_TRUE(promptFromJson(json::object(), bare));
    EXPECT_EQ(bare.contactCaption, "Contact");
    EXPECT_TRUE(bare.profiles.empty());

    // Each entry has one field of the wrong type or value, a negative, fractional or quoted
    // timeout among them. The last entry is an array instead of an object, and every one must be
    // refused.
    const json wrong[] = {
        {{"title", 5}},
        {{"captions", "Contact"}},
        {{"captions", {{"contact", 1}}}},
        {{"defaults", {{"location", json::array()}}}},
        {{"timeoutSeconds", -1}},
        {{"timeoutSeconds", 1.5}},
        {{"timeoutSeconds", "60"}},
        {{"profiles", "Office"}},
        {{"profiles", {"Office", 3}}},
        json::array(),
    };
    for (const json& w : wrong) {
        PromptContent s;
        EXPECT_FALSE(promptFromJson(w, s)) << w.dump();
    }
}

class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, which is why it gets the string's writable buffer and
        // the name is read back from it afterwards.
        std::string pattern = (fs::temp_directory_path() / "kes-register-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const auto put = [&](const std::string& relative, const std::string& content) {
            // Every file goes under root/, the tree passed to the agent with --root.
            const fs::path p = dir_ / "root" / relative;
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << content;
        };
        put("sys/class/dmi/id/product_serial", "PC-4711\n");
        put("sys/class/dmi/id/sys_vendor", "Acme Computers\n");
        put("sys/class/dmi/id/product_name", "M-200\n");
        // The expected record has no biosLevel, so this text is not reported.
        put("sys/class/dmi/id/bios_version", "To be filled by O.E.M.\n");
        // 4194304 kB is 4096 MB, the ramMB expected in the registration.
        put("proc/meminfo", "MemTotal:        4194304 kB\n");
        // The device with class 0x02 becomes networkCard "8086100E" and the one with class 0x03
        // becomes video "12341111". Each is the vendor followed by the device in upper-case hex.
        put("sys/bus/pci/devices/0000:00:03.0/class", "0x020000\n");
        put("sys/bus/pci/devices/0000:00:03.0/vendor", "0x8086\n");
        put("sys/bus/pci/devices/0000:00:03.0/device", "0x100e\n");
        put("sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
        put("sys/bus/pci/devices/0000:00:02.0/vendor", "0x1234\n");
        put("sys/bus/pci/devices/0000:00:02.0/device", "0x1111\n");
        // The directory only has to exist for the registration to report uefi as true.
        fs::create_directories(dir_ / "root/sys/firmware/efi");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> args(const std::string& token, const std::string& keys) {
        const fs::path keyboard = dir_ / "keys";
        std::ofstream(keyboard, std::ios::binary) << keys;
        const fs::path disk = dir_ / "disk";
        // A file of 1 MiB of zeros stands as the disk, and its size (1 << 20) is what the record
        // is expected to report. The serial and model come from the --disk option.
        agenttest::writeFile(disk, agenttest::Bytes(1 << 20, 0));
        return {"--register",
                "--root",
                (dir_ / "root").string(),
                "--prompt-input",
                keyboard.string(),
                "--server",
                "127.0.0.1:" + std::to_string(engine_.port()),
                "--fingerprint",
                engine_.fingerprint(),
                "--token",
                token,
                "--mac",
                "525400123456",
                "--disk",
                disk.string() + ",serial=S1,model=M-SSD",
                "--no-restart",
                "--timeout",
                "20"};
    }

    // Its 60 s time-out and two profiles are what the engine sends as the prompt, and answering
    // "2" picks "Lab".
    static json prompt() {
        return {{"title", "Register this PC"},
                {"captions", {{"contact", "Contact"}, {"location", "Location"}, {"comments", "Comments"}}},
                {"defaults", {{"contact", "Help desk"}, {"location", "Building 1"}, {"comments", "New PC"}}},
                {"timeoutSeconds", 60},
                {"profiles", {"Office", "Lab"}}};
    }

    fs::path dir_;
    agenttest::FakeEngine engine_;
};

const std::string kToken(64, 'a');

TEST_F(RegisterTest, AnswersThePromptWithTheHardwareAndTheTypedTexts) {
    agenttest::EngineScript script;
    script.prompt = prompt();
    script.restart = "restart";
    engine_.expect(kToken, script);
    // The keys give contact "Jane" and location "Lab 3", keep the default comments, and pick
    // profile 2.
    const agenttest::AgentRun run = agenttest::runAgent(args(kToken, "Jane\nLab 3\n\n2\n"));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Register this PC"), std::string::npos) << run.output;

    const agenttest::EngineScript seen = engine_.script(kToken);
    // The first message the agent sends, as the engine recorded it, names the register mode and
    // the --mac value.
    EXPECT_EQ(seen.hello.value("mode", ""), "register");
    EXPECT_EQ(seen.hello.value("mac", ""), "525400123456");
    ASSERT_TRUE(seen.gotRegistration) << run.output;
    const json& r = seen.registration;
    EXPECT_EQ(r, (json{{"serial", "PC-4711"},
                       {"manufacturer", "Acme Computers"},
                       {"model", "M-200"},
                       {"ramMB", 4096},
                       {"networkCard", "8086100E"},
                       {"video", "12341111"},
                       {"raid", false},
                       {"uefi", true},
                       {"contact", "Jane"},
                       {"location", "Lab 3"},
                       {"comments", "New PC"},
                       {"requestedProfile", "Lab"},
                       {"disks",
                        json::array({{{"device", (dir_ / "disk").string()},
                                      {"size", 1 << 20},
                                      {"model", "M-SSD"},
                                      {"serial", "S1"}}})}}));
}

TEST_F(RegisterTest, ARefusalAtEitherStepEndsWithStatusTwoAndTheReason) {
    const struct {
        const char* name;
        std::string refuse, refuseRegister;
        bool registered;
    } cases[] = {
        {"instead of the prompt", "registration is closed", "", false},
        {"after the REGISTER", "", "the scan was stopped", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own token ('b' then 'c'), so the engine keeps its scripts apart.
        const std::string token(64, static_cast<char>('b' + n++));
        agenttest::EngineScript script;
        script.prompt = prompt();
        script.refuse = c.refuse;
        script.refuseRegister = c.refuseRegister;
        engine_.expect(token, script);
        // Four Enters keep every default and pick no profile. Whatever the keys are, the refusal
        // decides the outcome.
        const agenttest::AgentRun run = agenttest::runAgent(args(token, "\n\n\n\n"));
        EXPECT_EQ(run.exitCode, 2) << c.name;
        const std::string reason = c.refuse.empty() ? c.refuseRegister : c.refuse;
        EXPECT_NE(run.output.find(reason), std::string::npos) << c.name << "\n" << run.output;
        // A refusal in place of the prompt comes before any REGISTER is sent, while a refusal
        // after it comes once the registration has arrived.
        EXPECT_EQ(engine_.script(token).gotRegistration, c.registered) << c.name;
    }
}

} // namespace
} // namespace kes::agent
