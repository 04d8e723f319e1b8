#pragma once
// Rules of the search panel, without the panel: which keyword text is kept and searched, when
// OK may be pressed, the mode byte of the search types, and the engine's Search call with its
// failure handling.

#include "console/context.h"

#include <QString>

#include <cstdint>

namespace kes {

// Location codes of the search's severe terminations (the result set is read with the search
// tree's own code).
namespace Location {
inline constexpr int SearchStart = 15001;
} // namespace Location

enum class SearchType { And, Or };

// The mode byte of Search: 0 every keyword must match, 1 any keyword.
std::uint8_t searchModeByte(SearchType type);

// The keyword text as it is kept for the run and handed to the engine: without leading and
// trailing white space.
QString keptKeywords(const QString& text);

// OK is enabled only while the kept text is not empty.
bool searchAllowed(const QString& text);

// The message of a search that found nothing, and its title.
QString noSystemsFoundText();
QString searchTitle();
// The message of a failed Search call.
QString searchFailedText();

// Asks the engine to build the result set for the keywords (kept text, NUL appended) in the
// type's mode. A failing status goes through the error reporter and then ends the program
// (severe termination, SearchStart). True when the result set is ready.
bool startSearch(ConsoleContext& context, const QString& keywords, SearchType type);

} // namespace kes
