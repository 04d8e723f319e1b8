// Reads settings out of arbitrary file contents, then writes one entry and checks that it
// reads back and that an unrelated entry keeps its value.
#include "fuzzcheck.h"
#include "platform/codepage.h"
#include "platform/ini.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

struct Names {
    QString section;
    QString key;
};

bool isBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\v' || c == u'\f';
}

// Trimmed the way the settings files trim names.
QString trimmedName(const QString& name) {
    qsizetype begin = 0;
    qsizetype end = name.size();
    while (begin < end && isBlank(name[begin]))
        ++begin;
    while (end > begin && isBlank(name[end - 1]))
        --end;
    return name.sliced(begin, end - begin);
}

bool sameNames(const Names& a, const Names& b) {
    return trimmedName(a.section).compare(trimmedName(b.section), Qt::CaseInsensitive) == 0 &&
           trimmedName(a.key).compare(trimmedName(b.key), Qt::CaseInsensitive) == 0;
}

// Names the input itself may hold: the text between its first '[' and the next ']' on the
// same line, and the text before the next '=' on its line. Probing with these reaches the
// code behind a match far more often than fixed names would.
Names namesIn(const QString& text) {
    Names names;
    const qsizetype open = text.indexOf(u'[');
    if (open < 0) return names;
    const qsizetype close = text.indexOf(u']', open);
    const qsizetype lf = text.indexOf(u'\n', open);
    if (close < 0 || (lf >= 0 && lf < close)) return names;
    names.section = text.sliced(open + 1, close - open - 1);
    const qsizetype eq = text.indexOf(u'=', close);
    if (eq < 0) return names;
    const qsizetype lineStart = std::max(text.lastIndexOf(u'\n', eq) + 1, close + 1);
    names.key = text.sliced(lineStart, eq - lineStart);
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QTemporaryDir dir;
    KES_FUZZ_CHECK(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("fuzz.ini"));
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    {
        QFile file(path);
        KES_FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        KES_FUZZ_CHECK(file.write(bytes) == bytes.size());
    }

    const QString text = kes::fromWindows1252(bytes);
    const Names derived = namesIn(text);
    const Names fixed{QStringLiteral("A"), QStringLiteral("k")};
    const Names probes[] = {fixed, derived, {QString(), QString()}, {derived.section, fixed.key}};

    kes::IniFile ini(path);
    for (const Names& p : probes) {
        (void)ini.readString(p.section, p.key, QStringLiteral("d"));
        (void)ini.readInt(p.section, p.key, 0);
        (void)kes::ReadSectionValue(path, p.section, p.key);
    }
    (void)kes::profileInt(text, 0);

    const Names target = derived.key.isEmpty() ? fixed : derived;
    const Names other =
        derived.key.isEmpty() ? Names{QStringLiteral("B"), QStringLiteral("j")} : fixed;
    const QString none = QStringLiteral("<none>");
    const QString otherBefore = ini.readString(other.section, other.key, none);
    const QString value = QStringLiteral("fuzz-value");
    if (ini.writeString(target.section, target.key, value)) {
        KES_FUZZ_CHECK(ini.readString(target.section, target.key, none) == value);
        if (!sameNames(target, other))
            KES_FUZZ_CHECK(ini.readString(other.section, other.key, none) == otherBefore);
    }
    return 0;
}
