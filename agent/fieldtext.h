#pragma once
// Texts bound for a system's record: UTF-8 without control characters, cut to the number of
// characters the record's field holds.

#include <cstddef>
#include <string>
#include <string_view>

namespace kes::agent {

// The widths of the record's fields, in characters (the record stores one byte each).
inline constexpr std::size_t kSerialChars = 32;
inline constexpr std::size_t kModelChars = 32;
inline constexpr std::size_t kManufacturerChars = 64; // no field of its own; kept short
inline constexpr std::size_t kNetworkCardChars = 30;
inline constexpr std::size_t kVideoChars = 30;
inline constexpr std::size_t kBiosLevelChars = 20;
inline constexpr std::size_t kEcLevelChars = 31;
inline constexpr std::size_t kContactChars = 512;
inline constexpr std::size_t kLocationChars = 512;
inline constexpr std::size_t kCommentsChars = 512;
inline constexpr std::size_t kProfileNameChars = 64;

enum class LineBreaks { Drop, Keep };

// The text with invalid UTF-8, control characters (below 0x20, DEL, and U+0080..U+009F)
// dropped -- CR and LF kept when asked -- and cut after maxChars characters.
std::string fieldText(std::string_view text, std::size_t maxChars,
                      LineBreaks breaks = LineBreaks::Drop);

// The number of characters (code points) in valid UTF-8.
std::size_t charCount(std::string_view utf8);

} // namespace kes::agent
