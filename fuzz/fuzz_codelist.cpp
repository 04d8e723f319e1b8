// Reads arbitrary bytes as a code list. A list that is accepted must hold exactly the entry
// lines of the input, category by category in file order, each well formed; the first entry
// of a code must be the one describe() answers; and the list written out again as text must
// read back the same.
#include "fuzzcheck.h"
#include "localengine/store/codelist.h"

#include "platform/codepage.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace kes;

bool isBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\v' || c == u'\f';
}

QStringView trimmed(QStringView text) {
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

bool isCode(const QString& code) {
    if (code.size() != 8) return false;
    for (const QChar c : code)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
    return true;
}

bool hasControl(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
    return false;
}

// ASCII letters in the other case, the rest as it is.
QString otherCase(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        if (u >= u'a' && u <= u'z')
            c = QChar(u - 32);
        else if (u >= u'A' && u <= u'Z')
            c = QChar(u + 32);
    }
    return out;
}

// The categories and entry lines of a text that was accepted: the header names (each name
// once, in the spelling it first had) with the entries under every header of that name.
using Categories = std::vector<std::pair<QString, std::vector<CodeEntry>>>;

Categories expectedCategories(const QString& all) {
    Categories out;
    std::vector<CodeEntry>* current = nullptr;
    for (QStringView rest(all); !rest.isEmpty();) {
        const qsizetype lf = rest.indexOf(u'\n');
        const QStringView line = trimmed(lf < 0 ? rest : rest.first(lf));
        rest = lf < 0 ? QStringView() : rest.sliced(lf + 1);
        if (line.isEmpty() || line.front() == u';') continue;
        if (line.front() == u'[') {
            KES_FUZZ_CHECK(line.size() >= 2 && line.back() == u']');
            const QString name = trimmed(line.sliced(1, line.size() - 2)).toString();
            current = nullptr;
            for (auto& [category, entries] : out)
                if (category.compare(name, Qt::CaseInsensitive) == 0) current = &entries;
            if (!current) current = &out.emplace_back(name, std::vector<CodeEntry>{}).second;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        KES_FUZZ_CHECK(eq >= 0 && current);
        current->push_back(
            {trimmed(line.first(eq)).toString(), trimmed(line.sliced(eq + 1)).toString()});
    }
    return out;
}

bool sameEntries(const std::vector<CodeEntry>& a, const std::vector<CodeEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].code != b[i].code || a[i].description != b[i].description) return false;
    return true;
}

void checkList(const CodeList& list, const Categories& expected) {
    std::size_t entries = 0;
    for (const auto& [name, wanted] : expected) {
        const std::vector<CodeEntry>* got = list.category(name);
        KES_FUZZ_CHECK(got != nullptr);
        KES_FUZZ_CHECK(list.category(otherCase(name)) == got);
        KES_FUZZ_CHECK(sameEntries(*got, wanted));
        entries += got->size();
        for (std::size_t i = 0; i < got->size(); ++i) {
            const CodeEntry& e = (*got)[i];
            KES_FUZZ_CHECK(isCode(e.code));
            KES_FUZZ_CHECK(!e.description.isEmpty() && !hasControl(e.description));
            KES_FUZZ_CHECK(trimmed(e.description) == e.description);
            // The first entry of a code counts.
            std::size_t first = 0;
            while ((*got)[first].code.compare(e.code, Qt::CaseInsensitive) != 0)
                ++first;
            const QString& description = (*got)[first].description;
            KES_FUZZ_CHECK(list.describe(name, e.code) == description);
            KES_FUZZ_CHECK(list.describe(otherCase(name), e.code.toLower()) == description);
        }
    }
    KES_FUZZ_CHECK(entries > 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool builtInReads = CodeList::parse(CodeList::builtIn()).has_value();
    KES_FUZZ_CHECK(builtInReads);

    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<CodeList> list = CodeList::parse(bytes);
    if (!list) return 0;
    const Categories expected = expectedCategories(fromWindows1252(bytes));
    checkList(*list, expected);
    KES_FUZZ_CHECK(list->describe(QStringLiteral("no such category\x01"), QString()).isEmpty());

    // Written out again (CRLF line ends, as the shipped file has them) it reads back the same.
    QString text;
    for (const auto& [name, entries] : expected) {
        text += u'[' + name + QStringLiteral("]\r\n");
        for (const CodeEntry& e : entries)
            text += e.code + u'=' + e.description + QStringLiteral("\r\n");
    }
    const std::optional<CodeList> again = CodeList::parse(toWindows1252(text));
    KES_FUZZ_CHECK(again.has_value());
    checkList(*again, expected);
    return 0;
}
