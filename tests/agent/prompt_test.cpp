// The registration prompt screen with pipes as the keyboard and a clock the test moves.
#include "agent/prompt.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kes::agent {
namespace {

// Counts the times text occurs in s.
int occurrences(const std::string& s, const std::string& text) {
    int n = 0;
    // Searching again from one past the last match counts overlapping matches too: "aaa" holds
    // "aa" twice, at 0 and at 1.
    for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
        ++n;
    return n;
}

// Each test gets two pipes as keyboards, a temporary file as the screen and fixed prompt texts.
// Keys are typed into a pipe before run() is called, so they are already waiting when the prompt
// reads.
class PromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& k : keys_)
            ASSERT_EQ(::pipe2(k, O_CLOEXEC), 0);
        screen_ = std::tmpfile();
        ASSERT_NE(screen_, nullptr);
        content_.title = "Register this PC";
        content_.contactCaption = "Contact person";
        content_.locationCaption = "Room";
        content_.commentsCaption = "Remarks";
        content_.contact = "Help desk";
        content_.location = "Building 1";
        content_.comments = "New PC";
        // 300 s is the countdown that ShowsTitleCaptionsDefaultsAndTheCountdown and
        // TheTimeoutTakesTheDefaults look for on the screen, from "300 s" down through "150 s" to
        // " 1 s".
        content_.timeoutSeconds = 300;
    }
    void TearDown() override {
        // Ends set to -1 by unplug() are skipped, so no descriptor is closed twice.
        for (auto& k : keys_)
            for (int& fd : k)
                if (fd >= 0) ::close(fd);
        std::fclose(screen_);
    }

    // The bytes wait in the pipe's buffer until the prompt reads them, and the assert fails the
    // test if the string did not go in with one write.
    void type(const std::string& keys, int keyboard = 0) {
        ASSERT_EQ(::write(keys_[keyboard][1], keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
    }
    // Once the bytes already typed are read, the read end reports end of input. The -1 keeps
    // TearDown from closing the same end again.
    void unplug(int keyboard = 0) {
        ::close(keys_[keyboard][1]);
        keys_[keyboard][1] = -1;
    }

    // Gives the prompt the read ends of the first `keyboards` pipes, the screen file as its only
    // output, and a clock that moves only through the poll below.
    PromptAnswers run(int keyboards = 1) {
        PromptIo io;
        for (int i = 0; i < keyboards; ++i)
            io.inputs.push_back(keys_[i][0]);
        io.outputs.push_back(::fileno(screen_));
        io.now = [this] { return now_; };
        // Input that is there is read at once; a wait without input moves the clock instead.
        io.poll = [this](pollfd* fds, nfds_t n, int timeoutMs) {
            // A zero timeout makes the real poll return at once, so no test ever sleeps.
            const int r = ::poll(fds, n, 0);
            // A negative timeout is a wait with no limit, and it counts here as one second. If
            // polls keep coming back empty, the clock goes on moving until the prompt's time-out
            // has passed.
            if (r == 0) now_ += timeoutMs < 0 ? 1000 : timeoutMs;
            return r;
        };
        io.tick = [this] {
            // TheTimeoutTakesTheDefaults counts these calls. The callback always returns true.
            ++ticks_;
            return true;
        };
        return showPrompt(content_, io);
    }

    std::string screen() const {
        std::string out;
        // Rewinding is needed because the prompt's writes leave the shared offset at the end of
        // the file.
        std::rewind(screen_);
        char buf[4096];
        while (const std::size_t n = std::fread(buf, 1, sizeof buf, screen_))
            out.append(buf, n);
        return out;
    }

    // keys_[i][0] is the read end handed to the prompt and keys_[i][1] is the write end used by
    // type(). -1 marks an end that is closed.
    int keys_[2][2] = {{-1, -1}, {-1, -1}};
    std::FILE* screen_ = nullptr;
    PromptContent content_;
    // Held in milliseconds, since the poll adds its millisecond timeouts to it; 300 s is 300000.
    std::int64_t now_ = 0;
    int ticks_ = 0;
};

TEST_F(PromptTest, ShowsTitleCaptionsDefaultsAndTheCountdown) {
    // Three Enters accept all three defaults, so the prompt returns before any empty poll and only
    // the first screen is checked.
    type("\n\n\n");
    run();
    const std::string s = screen();
    for (const char* text :
         {"Register this PC", "Contact person", "Room", "Remarks", "Help desk", "Building 1",
          "New PC", "300 s"})
        EXPECT_NE(s.find(text), std::string::npos) << text;
}

TEST_F(PromptTest, LinesTypedReplaceTheDefaultsAndEmptyLinesKeepThem) {
    const struct {
        const char* name;
        std::string keys;
        std::string contact, location, comments;
    } cases[] = {
        {"all kept", "\n\n\n", "Help desk", "Building 1", "New PC"},
        {"one changed", "\nLab 3\n\n", "Help desk", "Lab 3", "New PC"},
        {"Backspace and Ctrl-H", "Jane Doe\x7f\x7f\x7fRoe\nRoom 12\b\b21\n\n", "Jane Roe",
         "Room 21", "New PC"},
        {"Backspace removes a whole character", "Zo\xc3\xab\x7f\x7f" "e\n\n\n", "Ze",
         "Building 1", "New PC"},
        {"Backspace on an empty line does nothing", "\x7f\x7fJo\n\n\n", "Jo", "Building 1",
         "New PC"},
        {"all typed away keeps the default", "ab\x7f\x7f\n\n\n", "Help desk", "Building 1",
         "New PC"},
        {"CR LF is one Enter", "Jane\r\nLab\r\n\r\n", "Jane", "Lab", "New PC"},
        {"CR alone is Enter", "Jane\rLab\rok\r", "Jane", "Lab", "ok"},
        {"control characters and arrow keys dropped", "A\x01" "B\x1b[DC\t\x1bOA\n\n\n", "ABC",
         "Building 1", "New PC"},
    };
    // TEST_F runs SetUp and TearDown once for the whole test, so each case rebuilds its pipes and
    // screen by hand to start from an empty keyboard and screen.
    for (const auto& c : cases) {
        SetUp();
        type(c.keys);
        const PromptAnswers a = run();
        EXPECT_EQ(a.contact, c.contact) << c.name;
        EXPECT_EQ(a.location, c.location) << c.name;
        EXPECT_EQ(a.comments, c.comments) << c.name;
        EXPECT_FALSE(a.timedOut) << c.name;
        EXPECT_FALSE(a.endOfInput) << c.name;
        EXPECT_LT(now_, 1000) << c.name; // nothing waited for
        TearDown();
    }
    SetUp(); // TearDown runs once more after the test
}

TEST_F(PromptTest, TheTimeoutTakesTheDefaults) {
    // No key and no unplug: every poll comes back empty, and the fake clock runs up to the
    // time-out.
    const PromptAnswers a = run(); // the keyboard stays silent, but connected
    EXPECT_TRUE(a.timedOut);
    EXPECT_EQ(a.contact, "Help desk");
    EXPECT_EQ(a.location, "Building 1");
    EXPECT_EQ(a.comments, "New PC");
    EXPECT_GE(now_, 300 * 1000);
    // The upper bound allows the last wait to overshoot the 300 s by up to two seconds.
    EXPECT_LT(now_, 302 * 1000);
    const std::string s = screen();
    EXPECT_NE(s.find("300 s"), std::string::npos);
    EXPECT_NE(s.find("150 s"), std::string::npos);
    EXPECT_NE(s.find(" 1 s"), std::string::npos);
    EXPECT_GE(ticks_, 300); // the caller hears from the screen every second
}

TEST_F(PromptTest, TheCountdownStopsAtTheFirstKey) {
    // "Jane" is ended with Enter, while "Lab" is left without one and waits for Enter until the
    // time-out.
    type("Jane\nLab");
    const PromptAnswers a = run();
    const std::string s = screen();
    // The countdown is written once before the key and never again.
    EXPECT_EQ(occurrences(s, "299 s"), 0);
    EXPECT_EQ(occurrences(s, "300 s"), 1);
    // With no key for the whole time-out again, the finished line is kept and the line not
    // ended with Enter is not taken.
    EXPECT_TRUE(a.timedOut);
    EXPECT_EQ(a.contact, "Jane");
    EXPECT_EQ(a.location, "Building 1");
    EXPECT_EQ(a.comments, "New PC");
}

TEST_F(PromptTest, EndOfInputGoesOnWithWhatItHas) {
    // The pipe holds one finished line and then reports end of input, so location and comments
    // keep their defaults.
    type("Jane\n");
    unplug();
    const PromptAnswers a = run();
    EXPECT_TRUE(a.endOfInput);
    EXPECT_FALSE(a.timedOut);
    EXPECT_EQ(a.contact, "Jane");
    EXPECT_EQ(a.location, "Building 1");
    EXPECT_EQ(a.comments, "New PC");
    EXPECT_LT(now_, 1000);
}

TEST_F(PromptTest, NoKeyboardAtAllTakesTheDefaultsAtOnce) {
    // The first read already reports end of input, so the defaults are taken without waiting.
    unplug();
    const PromptAnswers a = run();
    EXPECT_TRUE(a.endOfInput);
    EXPECT_EQ(a.contact, "Help desk");
    EXPECT_LT(now_, 1000);
}

TEST_F(PromptTest, KeysFromEveryInputCount) {
    // The first pipe's line fills the contact. The second pipe's two lines fill the location and
    // then leave the comments at their default.
    type("Jane\n", 0);
    type("Lab 3\n\n", 1);
    // Inputs with keys waiting are read in the order given.
    const PromptAnswers a = run(2);
    EXPECT_EQ(a.contact, "Jane");
    EXPECT_EQ(a.location, "Lab 3");
    EXPECT_EQ(a.comments, "New PC");
    EXPECT_FALSE(a.timedOut);
}

TEST_F(PromptTest, TextsAreCutToTheRecordAndDefaultsToo) {
    // Both the typed contact and the default location are 600 characters long, and both come back
    // cut to 512.
    content_.location = std::string(600, 'L');
    // In "one\x7ftwo" the Backspace removes the 'e', which gives "ontwo".
    type(std::string(600, 'x') + "\n\n" + "one\x7ftwo\n");
    const PromptAnswers a = run();
    EXPECT_EQ(a.contact, std::string(512, 'x'));
    EXPECT_EQ(a.location, std::string(512, 'L'));
    EXPECT_EQ(a.comments, "ontwo");
}

TEST_F(PromptTest, AProfileIsPickedFromTheList) {
    const struct {
        const char* name;
        std::string keys;
        std::string profile;
    } cases[] = {
        {"second", "\n\n\n2\n", "Lab"},
        {"first", "\n\n\n1\n", "Office"},
        {"zero is none", "\n\n\n0\n", ""},
        {"empty is none", "\n\n\n\n", ""},
        {"out of range and not a number ask again", "\n\n\n7\nx\n1\n", "Office"},
    };
    for (const auto& c : cases) {
        SetUp();
        // The list is shown numbered from 1, as "1  Office" and "2  Lab". After the three text
        // lines, one more line picks a profile by its number.
        content_.profiles = {"Office", "Lab"};
        type(c.keys);
        const PromptAnswers a = run();
        EXPECT_EQ(a.profile, c.profile) << c.name;
        EXPECT_FALSE(a.timedOut) << c.name;
        const std::string s = screen();
        EXPECT_NE(s.find("1  Office"), std::string::npos) << c.name;
        EXPECT_NE(s.find("2  Lab"), std::string::npos) << c.name;
        TearDown();
    }
    SetUp();
}

TEST_F(PromptTest, ATimeoutOfZeroTakesTheDefaultsWithoutWaiting) {
    // With no time to wait, the prompt returns as timed out and the fake clock stays at 0, so no
    // empty poll was made.
    content_.timeoutSeconds = 0;
    const PromptAnswers a = run();
    EXPECT_TRUE(a.timedOut);
    EXPECT_EQ(a.contact, "Help desk");
    EXPECT_EQ(now_, 0);
}

TEST_F(PromptTest, ATerminalIsReadKeyByKeyAndPutBackAfterwards) {
    // A pseudo-terminal pair: the test types into the master side, and the prompt reads the
    // terminal side opened below.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(terminal, &before), 0);
    // The terminal starts out line-buffered, so the restored settings checked at the end differ
    // from what the prompt sets while it reads.
    ASSERT_TRUE(before.c_lflag & ICANON);

    // One key without Enter: a line-buffered terminal would hold it back, and the countdown
    // would run on. Enter on a terminal sends CR.
    PromptIo io;
    io.inputs = {terminal};
    io.outputs = {::fileno(screen_)};
    io.now = [this] { return now_; };
    int polls = 0;
    io.poll = [&](pollfd* fds, nfds_t n, int timeoutMs) {
        ++polls;
        // "J" is written before the first poll and the rest before the third, so the prompt must
        // take a single key without an Enter.
        if (polls == 1) {
            EXPECT_EQ(::write(master, "J", 1), 1);
        }
        if (polls == 3) {
            EXPECT_EQ(::write(master, "ane\r\r\r", 6), 6);
        }
        // Unlike the pipe tests, this waits for real for up to 100 ms, so the terminal has time to
        // deliver the bytes.
        const int r = ::poll(fds, n, 100); // the terminal passes the key on in its own time
        if (r == 0) now_ += timeoutMs;
        return r;
    };
    const PromptAnswers a = showPrompt(content_, io);
    EXPECT_EQ(a.contact, "Jane");
    EXPECT_EQ(a.location, "Building 1");
    EXPECT_FALSE(a.timedOut);
    // Without "299 s" the countdown was never redrawn, which shows that the lone "J" ended it.
    EXPECT_EQ(occurrences(screen(), "299 s"), 0);

    termios after{};
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    // The prompt puts the terminal's local and input modes back once it is done.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    ::close(terminal);
    ::close(master);
}

} // namespace
} // namespace kes::agent
