#pragma once
// The prompt screen on the PC's own console during registration: plain text (a Linux virtual
// terminal or a serial line; no curses, an ANSI clear-screen at most), three texts edited one
// line after another, an optional profile picked from a numbered list, and a count-down after
// which the texts shown are taken.

#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kes::agent {

struct PromptContent {
    std::string title;
    std::string contactCaption = "Contact";
    std::string locationCaption = "Location";
    std::string commentsCaption = "Comments";
    std::string contact, location, comments; // the defaults
    int timeoutSeconds = 0;                  // 0: the defaults are taken at once
    std::vector<std::string> profiles;       // empty: no profile is asked for
};

struct PromptAnswers {
    std::string contact, location, comments;
    std::string profile;    // "" when none was picked
    bool timedOut = false;  // ended by the time-out
    bool endOfInput = false; // ended because every input had ended
};

struct PromptIo {
    std::vector<int> inputs;  // every descriptor a person may type on
    std::vector<int> outputs; // every descriptor the screen is written to
    // Milliseconds of a monotonic clock, and the wait for input: tests put their own here.
    std::function<std::int64_t()> now;
    std::function<int(pollfd*, nfds_t, int)> poll;
    // Called at least once a second while the screen waits; false ends the prompt (the
    // answers are then the defaults).
    std::function<bool()> tick;
};

// Terminals among the inputs are switched to reading key by key without echo while the
// screen is shown, and put back afterwards.
PromptAnswers showPrompt(const PromptContent& content, const PromptIo& io);

} // namespace kes::agent
