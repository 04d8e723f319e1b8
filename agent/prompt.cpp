/*
 * Runs the registration prompt screen on the PC's console. showPrompt first puts every terminal
 * input into key-by-key mode through RawTerminals, then a Screen draws the defaults and counts
 * down. Screen::run polls the inputs and feeds each byte to key(). key() drops escape sequences,
 * assembles UTF-8 characters into line_, and on Enter calls enter(), which stores the line as the
 * current step's answer and advances step_. Each read restarts the countdown. The prompt ends when
 * the last step is confirmed, the deadline passes, the tick callback returns false or every input
 * has ended; RawTerminals then restores the terminals.
 */
#include "agent/prompt.h"

#include "agent/fieldtext.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace kes::agent {
namespace {

// Terminals read key by key, without echo and without signal keys (Ctrl-C is just a
// character to drop), while the screen is up; put back as they were afterwards.
class RawTerminals {
public:
    // Only descriptors that are terminals and whose settings could be read are changed, and only
    // those whose new settings were applied are remembered for restoring.
    explicit RawTerminals(const std::vector<int>& fds) {
        for (const int fd : fds) {
            termios saved{};
            if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0) continue;
            termios raw = saved;
            // ICANON off delivers bytes as typed instead of per line; ISIG off makes Ctrl-C arrive
            // as byte 0x03, which key() drops as a control character.
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
            // ICRNL off keeps Enter as '\r', so key() can merge a CR LF pair itself; IXON off lets
            // Ctrl-S and Ctrl-Q reach the reader as bytes.
            raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
            // VMIN 1 with VTIME 0: a read returns as soon as one byte is there.
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            ::tcflush(fd, TCIFLUSH); // keys pressed during the boot do not count
            if (::tcsetattr(fd, TCSANOW, &raw) == 0) saved_.push_back({fd, saved});
        }
    }
    // Backwards: two descriptors of one terminal leave it as the first found it.
    ~RawTerminals() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            ::tcsetattr(it->first, TCSANOW, &it->second);
    }
    RawTerminals(const RawTerminals&) = delete;
    RawTerminals& operator=(const RawTerminals&) = delete;

private:
    // Pairs of descriptor and its settings before the change, in the order they were switched.
    std::vector<std::pair<int, termios>> saved_;
};

// A text as it can be shown on one line: line breaks and other control characters as blanks.
std::string shown(const std::string& text) {
    // Works byte by byte; the bytes of multi-byte UTF-8 characters are all 0x80 or above (and
    // never 0x7F), so they pass through unchanged.
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

// The length of a UTF-8 sequence from its first byte; 0 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead) {
    // Continuation bytes 0x80 to 0xBF and the lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF give 0; for
    // example 0xC3 gives 2 and 0xE2 gives 3.
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// content_ and io_ are references, so both must outlive the Screen; showPrompt keeps them for the
// whole call.
class Screen {
public:
    // The defaults are cut to the field widths up front, so what is shown and what giveUp falls
    // back to already fit the record; only comments keep line breaks, which shown() blanks on
    // screen.
    Screen(const PromptContent& content, const PromptIo& io) : content_(content), io_(io) {
        answers_.contact = fieldText(content.contact, kContactChars);
        answers_.location = fieldText(content.location, kLocationChars);
        answers_.comments = fieldText(content.comments, kCommentsChars, LineBreaks::Keep);
    }

    PromptAnswers run();

private:
    // Start follows ESC, Csi follows ESC [, Ss3 follows ESC O; together they swallow arrow and
    // function keys.
    enum class Escape { None, Start, Csi, Ss3 };

    // Each output gets the whole text; a failed write ends only that output's share, and the
    // remaining outputs are still written.
    void write(const std::string& text) const {
        for (const int fd : io_.outputs) {
            std::size_t at = 0;
            while (at < text.size()) {
                const ssize_t w = ::write(fd, text.data() + at, text.size() - at);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break; // a console that went away is no reason to stop
                at += static_cast<std::size_t>(w);
            }
        }
    }
    // io_.now replaces the steady clock so tests can drive the countdown.
    std::int64_t now() const {
        if (io_.now) return io_.now();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    int wait(std::vector<pollfd>& fds, int timeoutMs) const {
        if (io_.poll) return io_.poll(fds.data(), fds.size(), timeoutMs);
        return ::poll(fds.data(), fds.size(), timeoutMs);
    }

    // Three text steps, plus a profile step only when profiles are offered.
    std::size_t steps() const { return content_.profiles.empty() ? 3 : 4; }
    // Indexed by step_; the 6 of the profile step caps a typed profile number at six characters.
    std::size_t limit() const {
        static constexpr std::size_t widths[] = {kContactChars, kLocationChars, kCommentsChars, 6};
        return widths[step_];
    }
    void drawScreen() const;
    void askStep() const;
    void key(unsigned char c);
    void enter();
    void backspace();

    const PromptContent& content_;
    const PromptIo& io_;
    PromptAnswers answers_;
    bool pressed_ = false; // the first key stops the countdown
    bool finished_ = false;
    std::size_t step_ = 0; // contact, location, comments, profile
    std::string line_;
    // Emptied by Enter-free resets: backspace, ESC, and a new lead byte that interrupts it.
    std::string pending_; // the first bytes of a character not yet complete
    Escape escape_ = Escape::None;
    // Set when the last byte was CR, so an LF right after it counts as the same Enter.
    bool afterCr_ = false;
};

void Screen::drawScreen() const {
    // ESC [H then ESC [2J moves the cursor home and clears the screen; every text goes through
    // shown() so none can move the cursor.
    std::string s = "\033[H\033[2J" + shown(content_.title) + "\n\n";
    s += "  " + shown(content_.contactCaption) + ": " + shown(answers_.contact) + "\n";
    s += "  " + shown(content_.locationCaption) + ": " + shown(answers_.location) + "\n";
    s += "  " + shown(content_.commentsCaption) + ": " + shown(answers_.comments) + "\n";
    if (!content_.profiles.empty()) {
        // Entry 0 means none and profiles count from 1, matching pick - 1 in enter().
        s += "\nProfiles:\n  0  none\n";
        for (std::size_t i = 0; i < content_.profiles.size(); ++i)
            s += "  " + std::to_string(i + 1) + "  " + shown(content_.profiles[i]) + "\n";
    }
    s += "\nType a new text and press Enter; an empty line keeps the text shown.\n";
    write(s);
}

void Screen::askStep() const {
    switch (step_) {
    case 0:
        write(shown(content_.contactCaption) + " [" + shown(answers_.contact) + "]: ");
        break;
    case 1:
        write(shown(content_.locationCaption) + " [" + shown(answers_.location) + "]: ");
        break;
    case 2:
        write(shown(content_.commentsCaption) + " [" + shown(answers_.comments) + "]: ");
        break;
    default:
        write("Profile number (0 = none) [0]: ");
        break;
    }
}

void Screen::enter() {
    write("\n");
    const std::string text = line_;
    line_.clear();
    if (step_ == 3) {
        std::size_t pick = 0;
        // An empty line has no non-digit, so it counts as a number and picks 0. With two profiles,
        // "2" picks profiles[1], while "3" or "x" repeats the question without advancing.
        const bool number = text.find_first_not_of("0123456789") == std::string::npos;
        if (number && !text.empty()) pick = std::stoul(text);
        if (!number || pick > content_.profiles.size()) {
            write("Please type a number from 0 to " + std::to_string(content_.profiles.size()) +
                  ".\n");
            askStep();
            return;
        }
        if (pick > 0) answers_.profile = fieldText(content_.profiles[pick - 1], kProfileNameChars);
    } else if (!text.empty()) {
        std::string* fields[] = {&answers_.contact, &answers_.location, &answers_.comments};
        *fields[step_] = text;
    }
    // The last step sets finished_, which run() checks after every byte.
    if (++step_ == steps()) {
        finished_ = true;
        return;
    }
    askStep();
}

// Removes one whole UTF-8 character: trailing continuation bytes (10xxxxxx) are popped, then the
// lead byte. A half-typed character in pending_ is dropped as well.
void Screen::backspace() {
    pending_.clear();
    if (line_.empty()) return;
    while (!line_.empty() && (static_cast<unsigned char>(line_.back()) & 0xC0) == 0x80)
        line_.pop_back();
    if (!line_.empty()) line_.pop_back();
    write("\b \b");
}

void Screen::key(unsigned char c) {
    // The first key of any kind replaces the countdown with the first question, and is then
    // handled like any other.
    if (!pressed_) {
        pressed_ = true;
        write("\n\n");
        askStep();
    }
    const bool cr = c == '\r';
    const bool lfAfterCr = c == '\n' && afterCr_;
    afterCr_ = cr;
    if (lfAfterCr) return;
    switch (escape_) {
    case Escape::Start:
        // After ESC, '[' starts a CSI and 'O' an SS3; any other byte ends the escape and is
        // dropped itself.
        escape_ = c == '[' ? Escape::Csi : c == 'O' ? Escape::Ss3 : Escape::None;
        return;
    case Escape::Csi:
        // A CSI lasts until its final byte in 0x40 to 0x7E; ESC [ A for the up arrow ends at 'A'.
        if (c >= 0x40 && c <= 0x7E) escape_ = Escape::None;
        return;
    case Escape::Ss3:
        // An SS3 carries exactly one more byte, as in ESC O P.
        escape_ = Escape::None;
        return;
    case Escape::None:
        break;
    }
    if (c == '\r' || c == '\n') return enter();
    if (c == 0x7F || c == 0x08) return backspace();
    if (c == 0x1B) {
        pending_.clear();
        escape_ = Escape::Start;
        return;
    }
    if (c < 0x20) return; // other control characters are dropped
    // A new lead byte while a character is incomplete discards the incomplete bytes and starts
    // over.
    if (!pending_.empty() && (c & 0xC0) != 0x80) pending_.clear(); // a broken sequence
    // A continuation byte or an invalid lead byte with nothing pending is dropped.
    if (pending_.empty() && sequenceLength(c) == 0) return;
    pending_ += static_cast<char>(c);
    // For "é" (C3 A9), C3 waits here and A9 completes the two bytes.
    if (pending_.size() < sequenceLength(static_cast<unsigned char>(pending_[0]))) return;
    // fieldText at width 1 either passes the character or returns empty, which drops it.
    const std::string character = fieldText(pending_, 1);
    pending_.clear();
    if (character.empty()) return;
    // limit() counts characters, not bytes.
    if (charCount(line_) >= limit()) return; // the record holds no more
    line_ += character;
    write(character);
}

PromptAnswers Screen::run() {
    drawScreen();
    // With no timeout the screen is drawn and the defaults are returned without reading any input.
    if (content_.timeoutSeconds <= 0) {
        answers_.timedOut = true;
        return answers_;
    }
    std::vector<pollfd> fds;
    for (const int fd : io_.inputs)
        fds.push_back({fd, POLLIN, 0});
    // Snapshot of the cut defaults, taken before any editing.
    const PromptAnswers defaults = answers_;
    const auto giveUp = [&](bool timedOut, bool endOfInput) {
        // Only texts confirmed with Enter are taken; the rest keep their defaults.
        PromptAnswers a = defaults;
        if (step_ > 0) a.contact = answers_.contact;
        if (step_ > 1) a.location = answers_.location;
        if (step_ > 2) a.comments = answers_.comments;
        a.timedOut = timedOut;
        a.endOfInput = endOfInput;
        write("\n");
        return a;
    };
    // Computed in 64 bits before the milliseconds are added to the clock.
    const std::int64_t timeoutMs = std::int64_t{content_.timeoutSeconds} * 1000;
    std::int64_t deadline = now() + timeoutMs;
    std::int64_t nextTick = now();
    std::int64_t shownSeconds = -1;
    for (;;) {
        const std::int64_t t = now();
        if (t >= deadline) return giveUp(true, false);
        if (t >= nextTick) {
            // tick runs at most once per 1000 ms; false ends the prompt with only the confirmed
            // answers.
            if (io_.tick && !io_.tick()) return giveUp(false, false);
            nextTick = t + 1000;
        }
        const std::int64_t remaining = deadline - t;
        // Rounded up: 2500 ms remaining shows 3 s, so 0 never shows while time is left.
        const std::int64_t seconds = (remaining + 999) / 1000;
        if (!pressed_ && seconds != shownSeconds) {
            write("\rPress a key to change these entries; they are taken as shown in " +
                  std::to_string(seconds) + " s. ");
            shownSeconds = seconds;
        }
        // Wake at the next whole second of the countdown, at the next tick at the latest.
        std::int64_t waitMs = remaining - (seconds - 1) * 1000;
        // At least 1 ms, and never past the next tick.
        waitMs = std::max<std::int64_t>(1, std::min(waitMs, nextTick - t));
        bool open = false;
        for (const pollfd& p : fds)
            open = open || p.fd >= 0;
        if (!open) return giveUp(false, true);
        const int r = wait(fds, static_cast<int>(waitMs));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return giveUp(false, true);
        for (pollfd& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            unsigned char buf[256];
            // POLLNVAL means the descriptor is not open, so it counts as ended without a read;
            // POLLHUP and POLLERR go to read, whose 0 or error ends the input.
            const ssize_t n = (p.revents & POLLNVAL) ? 0 : ::read(p.fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                p.fd = -1; // this input has ended
                continue;
            }
            for (ssize_t i = 0; i < n; ++i) {
                key(buf[i]);
                // Bytes after the finishing Enter in the same read are left unhandled.
                if (finished_) {
                    answers_.timedOut = false;
                    answers_.endOfInput = false;
                    return answers_;
                }
            }
            // After a key, a person who walks away still lets the PC go on.
            deadline = now() + timeoutMs;
        }
    }
}

} // namespace

PromptAnswers showPrompt(const PromptContent& content, const PromptIo& io) {
    // Built before the Screen and destroyed after run() returns, so the terminals are restored on
    // every return path.
    RawTerminals raw(io.inputs);
    // With no inputs, a timeout of 0 draws the screen and returns at once; the result is reported
    // as end of input rather than as a time-out.
    if (io.inputs.empty()) {
        // No keyboard: the screen is shown and the defaults are taken at once.
        PromptContent once = content;
        once.timeoutSeconds = 0;
        PromptAnswers a = Screen(once, io).run();
        a.timedOut = false;
        a.endOfInput = true;
        return a;
    }
    return Screen(content, io).run();
}

} // namespace kes::agent
