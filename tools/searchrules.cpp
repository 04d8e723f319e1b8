/*
 * Maps the panel's choices to engine input: the keyword text is trimmed, OK depends on that
 * trimmed text, and startSearch passes it with a trailing NUL and the mode byte to the engine's
 * Search call.
 */
#include "tools/searchrules.h"

#include "console/termination.h"

namespace kes {

std::uint8_t searchModeByte(SearchType type) {
    return type == SearchType::And ? 0 : 1;
}

QString keptKeywords(const QString& text) {
    return text.trimmed();
}

bool searchAllowed(const QString& text) {
    return !keptKeywords(text).isEmpty();
}

QString noSystemsFoundText() {
    return QStringLiteral("No Systems were found to match search criteria.");
}

QString searchTitle() {
    return QStringLiteral("Kestrane - Search");
}

QString searchFailedText() {
    return QStringLiteral("Error occurred while initializing System database search.");
}

bool startSearch(ConsoleContext& context, const QString& keywords, SearchType type) {
    std::uint8_t mode = searchModeByte(type);
    const QString text = keptKeywords(keywords) + QChar(0);
    // The status goes through the reporter before the check, so a failure is reported first and
    // then ends the program.
    const std::int32_t status = context.reporter.report(context.engine.Search(text, mode));
    if (status != 0) {
        severeTermination(context, Location::SearchStart, searchFailedText());
        return false;
    }
    return true;
}

} // namespace kes
