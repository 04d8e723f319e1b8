/*
 * Decodes the code list from the built-in resource or a file and parses it into categories of
 * code/description entries. The whole text is decoded from Windows-1252, split at LF, and trimmed.
 * Parsing stops with nullopt at the first bad line or when a required category lacks entries.
 * Categories sit in a vector in first-seen order, and lookups scan it without regard to case.
 */
#include "localengine/store/codelist.h"

#include "platform/codepage.h"

#include <QFile>

#include <mutex>

// The resources of a static library are registered by hand, once, from outside any namespace.
static void registerEngineData() {
    Q_INIT_RESOURCE(engine_data);
}

namespace kes {
namespace {

const char* const kRequiredCategories[] = {"Network card", "Video chip"};

// LF is not blank because it splits lines; CR is, so CRLF lines trim cleanly.
bool isBlank(QChar c) {
    const char16_t u = c.unicode();
    return u == u' ' || u == u'\t' || u == u'\r' || u == u'\v' || u == u'\f';
}

QStringView trimmed(QStringView text) {
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

// Only upper-case hex passes, so "0a1b2c3d" damages a list even though describe matches codes
// regardless of case.
bool isCode(QStringView code) {
    if (code.size() != 8) return false;
    for (const QChar c : code) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'F'))) return false;
    }
    return true;
}

// A tab inside a description counts (0x09 < 0x20); leading and trailing tabs were already trimmed.
bool hasControl(QStringView text) {
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
    return false;
}

} // namespace

QByteArray builtInData(const QString& name) {
    // call_once registers the resources a single time even when several threads ask at once.
    static std::once_flag registered;
    std::call_once(registered, registerEngineData);
    QFile file(QStringLiteral(":/kestrane/") + name);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

QByteArray CodeList::builtIn() {
    return builtInData(QStringLiteral("ZBCODE.LST"));
}

std::optional<CodeList> CodeList::parse(const QByteArray& text) {
    const QString all = fromWindows1252(text);
    CodeList list;
    std::vector<CodeEntry>* current = nullptr;

    // Each pass takes the text up to the next LF; a last line without LF is taken whole.
    for (QStringView rest(all); !rest.isEmpty();) {
        const qsizetype lf = rest.indexOf(u'\n');
        const QStringView line = trimmed(lf < 0 ? rest : rest.first(lf));
        rest = lf < 0 ? QStringView() : rest.sliced(lf + 1);

        if (line.isEmpty() || line.front() == u';') continue;
        if (line.front() == u'[') {
            // Rejects "[a]b" by the back check and "[a]]" because the first ']' at 2 is not the
            // last index 3.
            if (line.back() != u']' || line.indexOf(u']') != line.size() - 1) return std::nullopt;
            const QString name = trimmed(line.sliced(1, line.size() - 2)).toString();
            if (name.isEmpty()) return std::nullopt;
            current = nullptr;
            // A repeated header, in any case, finds the existing category, so its entries are
            // appended; the first spelling stays as the name.
            for (auto& [category, entries] : list.categories_)
                if (category.compare(name, Qt::CaseInsensitive) == 0) current = &entries;
            if (!current)
                current = &list.categories_.emplace_back(name, std::vector<CodeEntry>{}).second;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0 || !current) return std::nullopt;
        const QStringView code = trimmed(line.first(eq));
        const QStringView description = trimmed(line.sliced(eq + 1));
        if (!isCode(code) || description.isEmpty() || hasControl(description)) return std::nullopt;
        // Duplicate codes are kept; describe returns the first because it scans from the start.
        current->push_back({code.toString(), description.toString()});
    }
    // A list cut short has lost a whole category: both must be there, with entries.
    for (const char* required : kRequiredCategories) {
        // Looked up without regard to case, so "[network card]" satisfies "Network card".
        const std::vector<CodeEntry>* entries = list.category(QLatin1String(required));
        if (!entries || entries->empty()) return std::nullopt;
    }
    return list;
}

std::optional<CodeList> CodeList::load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return parse(file.readAll());
}

const std::vector<CodeEntry>* CodeList::category(const QString& name) const {
    for (const auto& [category, entries] : categories_)
        if (category.compare(name, Qt::CaseInsensitive) == 0) return &entries;
    return nullptr;
}

QString CodeList::describe(const QString& categoryName, const QString& code) const {
    const std::vector<CodeEntry>* entries = category(categoryName);
    if (!entries) return {};
    // Only the code is trimmed; the category name must match apart from case.
    const QString wanted = code.trimmed();
    for (const CodeEntry& entry : *entries)
        if (entry.code.compare(wanted, Qt::CaseInsensitive) == 0) return entry.description;
    return {};
}

} // namespace kes
