#pragma once
// Secure-disposal pattern files (ZBSCRUBL.GTF, ZBSCRUBM.GTF, ZBSCRUBH.GTF in the system base
// folder): what the agent does to a disk to dispose of its data. Plain C++ without Qt, so
// the agent parses the same files with the same code.
//
// The format is text, one statement a line (LF or CRLF; ASCII):
//
//   ; a comment: a line whose first non-blank character is ';' or '#'
//   Version=1                 required, before everything else but comments and blank lines
//   Sanitize=Yes              Yes: where the disk offers its own sanitize (or secure erase)
//                             command, that command is used instead of the passes; No: the
//                             passes always run; Required: the disk's own command must be
//                             used and succeed, else the disposal fails, and the passes
//                             never run (they are still required in the file, so that the
//                             format stays one). Optional, No when absent.
//   Pass=Random Verify        one line per pass, run in file order, 1 to 16 passes
//
// A pass is one of
//   Byte XX                   every byte of the disk set to XX (two hexadecimal digits)
//   Pattern XXXX...           the bytes XX XX ... (1 to 32 of them, hexadecimal) repeated
//   Random                    bytes from a cryptographic random generator
// followed by "Verify" when the pass is read back and compared afterwards (for Random the
// generator's stream is replayed from its seed). Keys and words are matched without regard
// to case; blanks around "=" and between words are free. Any other line, a key given twice
// (other than Pass), a missing Version or a file without passes is malformed: the agent
// refuses such a file rather than guess.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kes::imaging {

enum class PassKind { Byte, Pattern, Random };

struct DisposalPass {
    PassKind kind = PassKind::Byte;
    std::vector<std::uint8_t> pattern; // the byte (one) or the pattern; empty for Random
    bool verify = false;

    bool operator==(const DisposalPass&) const = default;
};

struct DisposalPlan {
    bool useDriveSanitize = false;
    std::vector<DisposalPass> passes;
    // Sanitize=Required: the drive's own command or nothing; the passes never run.
    bool requireDriveSanitize = false;

    bool operator==(const DisposalPlan&) const = default;
};

inline constexpr int kMaxDisposalPasses = 16;
inline constexpr std::size_t kMaxPatternBytes = 32;

struct DisposalParse {
    bool ok = false;
    DisposalPlan plan;
    int line = 0;        // the offending line (1-based) when not ok; 0 for the file as a whole
    std::string message; // what is wrong, for the administrator
};

DisposalParse parseDisposalPattern(std::string_view text);

// The three built-in security levels and their files.
enum class DisposalLevel { Quick, Medium, High };

// "ZBSCRUBL.GTF", "ZBSCRUBM.GTF", "ZBSCRUBH.GTF".
const char* disposalFileName(DisposalLevel level);
// The text the engine provisions for a level (see docs/engine.md for the reasoning):
//   Quick   one pass of zeros
//   Medium  one pass of random data, read back
//   High    the disk's sanitize command where offered, else random data then zeros, both
//           read back
std::string builtInDisposalPattern(DisposalLevel level);

} // namespace kes::imaging
