/*
 * Turns the text of a secure-disposal pattern file into a DisposalPlan, or into the first problem
 * found and its 1-based line. parseDisposalPattern splits the text into lines, refuses any byte
 * outside printable ASCII and tab, and dispatches each Key=Value line; parsePass then splits each
 * Pass value into words and fills one DisposalPass. Every refusal goes through one lambda, so a
 * failed parse carries an empty plan. The level helpers give each built-in level its file name and
 * its text, and each of the three texts parses to a valid plan here.
 */
#include "imaging/disposalpattern.h"

#include <cctype>

namespace kes::imaging {
namespace {

// Only space and tab count as blanks; a carriage return is dropped from the line end before
// trimming and refused anywhere else.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The cast to unsigned char keeps a negative char from reaching tolower, where it would be
// undefined.
bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Runs of blanks separate words and never yield an empty word, so "Random  Verify " gives two
// words and a blank value gives none.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i]))
            ++i;
        const std::size_t start = i;
        while (i < s.size() && !isBlank(s[i]))
            ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads digit pairs, high digit first, so "55AA" gives 0x55, 0xAA; an empty text or an odd count
// such as "5AA" is refused.
bool parseHex(std::string_view s, std::vector<std::uint8_t>& out) {
    if (s.empty() || s.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = hexDigit(s[i]);
        const int lo = hexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// One pass description; empty message when it is valid.
std::string parsePass(std::string_view value, DisposalPass& pass) {
    // The first word picks the kind; next is the index of the first word after the kind and its
    // operand, where only Verify may stand.
    const std::vector<std::string_view> w = words(value);
    if (w.empty()) return "A pass needs Byte, Pattern or Random.";
    std::size_t next = 1;
    if (sameWord(w[0], "Byte")) {
        pass.kind = PassKind::Byte;
        // Exactly two digits are needed, so "Byte 0" and "Byte 000" are refused and pattern ends
        // up with one byte.
        if (w.size() < 2 || w[1].size() != 2 || !parseHex(w[1], pass.pattern))
            return "Byte needs one byte in two hexadecimal digits (Byte 00).";
        next = 2;
    } else if (sameWord(w[0], "Pattern")) {
        pass.kind = PassKind::Pattern;
        // The limit is checked after decoding, so 66 digits decode to 33 bytes and are then
        // refused.
        if (w.size() < 2 || !parseHex(w[1], pass.pattern) || pass.pattern.size() > kMaxPatternBytes)
            return "Pattern needs 1 to 32 bytes in hexadecimal digits (Pattern 55AA).";
        next = 2;
    } else if (sameWord(w[0], "Random")) {
        pass.kind = PassKind::Random;
    } else {
        return "A pass is Byte, Pattern or Random, not \"" + std::string(w[0]) + "\".";
    }
    // Verify is taken once; a second Verify reaches the check below as an unexpected word.
    if (next < w.size() && sameWord(w[next], "Verify")) {
        pass.verify = true;
        ++next;
    }
    if (next < w.size())
        return "Unexpected \"" + std::string(w[next]) +
               "\" after the pass (only Verify may follow).";
    return {};
}

} // namespace

DisposalParse parseDisposalPattern(std::string_view text) {
    DisposalParse result;
    bool haveVersion = false;
    bool haveSanitize = false;
    int lineNo = 0;
    // Every refusal clears the plan, so passes read before the bad line never reach the caller;
    // line is whatever lineNo holds at the call.
    auto refuse = [&](std::string message) {
        result.ok = false;
        result.line = lineNo;
        result.message = std::move(message);
        result.plan = {};
        return result;
    };

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Stepping past the newline ends the loop after a final line with or without one, so a
        // trailing newline adds no empty line.
        pos = end + 1;
        ++lineNo;
        // Only one CR at the very end is dropped, which accepts CRLF files.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The check runs before trimming, so a bad byte in surrounding blanks or inside a comment
        // is refused too.
        for (const char c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') ||
                static_cast<unsigned char>(c) >= 0x7f)
                return refuse("The line holds a character that is not plain text.");
        line = trim(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;

        // The first '=' splits, so a value may itself hold '='.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return refuse("A line must be Key=Value.");
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));

        if (sameWord(key, "Version")) {
            if (haveVersion) return refuse("Version is given twice.");
            if (value != "1") return refuse("Only Version=1 is known.");
            haveVersion = true;
            continue;
        }
        // Any other key ahead of Version is refused, which keeps Version first apart from comments
        // and blank lines.
        if (!haveVersion) return refuse("The file must begin with Version=1.");
        if (sameWord(key, "Sanitize")) {
            if (haveSanitize) return refuse("Sanitize is given twice.");
            // Required sets both flags; No leaves both false, the same as when Sanitize is absent.
            if (sameWord(value, "Yes")) {
                result.plan.useDriveSanitize = true;
            } else if (sameWord(value, "Required")) {
                result.plan.useDriveSanitize = true;
                result.plan.requireDriveSanitize = true;
            } else if (!sameWord(value, "No")) {
                return refuse("Sanitize must be Yes, No or Required.");
            }
            haveSanitize = true;
        } else if (sameWord(key, "Pass")) {
            // Checked before parsing, so the seventeenth Pass line is the one reported.
            if (static_cast<int>(result.plan.passes.size()) >= kMaxDisposalPasses)
                return refuse("A file may hold at most 16 passes.");
            DisposalPass pass;
            if (std::string error = parsePass(value, pass); !error.empty())
                return refuse(std::move(error));
            result.plan.passes.push_back(std::move(pass));
        } else {
            return refuse("Unknown key \"" + std::string(key) + "\".");
        }
    }
    lineNo = 0;
    if (!haveVersion) return refuse("The file has no Version line.");
    if (result.plan.passes.empty()) return refuse("The file has no passes.");
    result.ok = true;
    return result;
}

const char* disposalFileName(DisposalLevel level) {
    switch (level) {
    case DisposalLevel::Quick:
        return "ZBSCRUBL.GTF";
    case DisposalLevel::Medium:
        return "ZBSCRUBM.GTF";
    case DisposalLevel::High:
        return "ZBSCRUBH.GTF";
    }
    return "";
}

// Every text starts with the same comment head and ends its lines in CRLF, both of which the
// parser accepts.
std::string builtInDisposalPattern(DisposalLevel level) {
    const char* head = "; Kestrane secure-disposal pattern.\r\n"
                       "; Version=1 first; Sanitize=Yes|No: use the disk's own sanitize command\r\n"
                       "; where it offers one, instead of the passes; Pass=Byte XX | Pattern\r\n"
                       "; XXXX.. | Random, followed by Verify to read the pass back.\r\n";
    std::string text = head;
    switch (level) {
    case DisposalLevel::Quick:
        text += "; Quick - Limited Security: one pass of zeros.\r\n"
                "Version=1\r\n"
                "Sanitize=No\r\n"
                "Pass=Byte 00\r\n";
        break;
    case DisposalLevel::Medium:
        text += "; Medium Security: one pass of random data, read back.\r\n"
                "Version=1\r\n"
                "Sanitize=No\r\n"
                "Pass=Random Verify\r\n";
        break;
    case DisposalLevel::High:
        text += "; High Security: the disk's sanitize command where offered, else random\r\n"
                "; data and then zeros, both read back.\r\n"
                "Version=1\r\n"
                "Sanitize=Yes\r\n"
                "Pass=Random Verify\r\n"
                "Pass=Byte 00 Verify\r\n";
        break;
    }
    return text;
}

} // namespace kes::imaging
