/*
 * Reads and writes the site settings record as an INI text file with one key per field of the
 * record, and removes the temporary files its writes leave behind. A table gives each field's key
 * name, byte offset, width and kind, and is checked at compile time to cover every byte of the
 * record but the padding. Engine fields go to their own section as upper-case hex of their raw
 * bytes; the rest go to the site section as quoted escaped texts, decimal numbers or a dotted
 * address. A read starts from the defaults, decodes each key present and fails whole on any bad
 * value. A write edits the file's bytes in memory and puts them in place through a locked, synced
 * temporary file and one rename.
 */
#include "localengine/store/settingsfile.h"

#include "engine/engine.h"
#include "platform/codepage.h"
#include "platform/ini.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <type_traits>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kes {
namespace {

// Every field of kind Engine is stored in kEngineFields and every other field in kSite; kEngine
// holds the single integers read and written by key through readEngineSetting and
// writeEngineSetting.
const QString kSite = QStringLiteral("Site");
const QString kEngineFields = QStringLiteral("EngineFields");
const QString kEngine = QStringLiteral("Engine");

// What IniFile answers for a missing key: no value read from a file can hold a line feed.
const QString kMissing = QStringLiteral("\n");

// The kind picks both the section and the encoding: quoted escaped text, decimal number, dotted
// address, or hex of the raw bytes.
enum class Kind { Text, Unsigned, Signed, Address, Engine };

// One field of the SiteSettingsLayout image: its key name in the file, where it starts in the
// record and how many bytes it spans.
struct Field {
    const char* name;
    qsizetype offset;
    qsizetype width;
    Kind kind;
};

using L = SiteSettingsLayout;

// clang-format off
#define KES_FIELD(F, K) Field{#F, qsizetype(offsetof(L, F)), qsizetype(sizeof(L::F)), Kind::K}
// Signedness comes from the member's declared type, so the range check in parseNumber and the sign
// extension in numberAt always follow the layout.
#define KES_NUMBER(F)                                                                              \
    Field{#F, qsizetype(offsetof(L, F)), qsizetype(sizeof(L::F)),                                  \
          std::is_signed_v<decltype(L::F)> ? Kind::Signed : Kind::Unsigned}

// Every field of the record but the padding, in layout order.
constexpr Field kFields[] = {
    KES_FIELD(Engine01, Engine),           KES_FIELD(Engine02, Engine),
    KES_FIELD(Engine03, Engine),           KES_FIELD(Engine04, Engine),
    KES_FIELD(Engine05, Engine),           KES_NUMBER(ProcessingLimit),
    KES_NUMBER(AdminPasswordCheck),        KES_FIELD(AdminPassword, Text),
    KES_FIELD(Engine09, Engine),           KES_FIELD(SystemNameBase, Text),
    KES_FIELD(ServerName, Text),           KES_FIELD(PromptContact, Text),
    KES_FIELD(PromptLocation, Text),       KES_FIELD(PromptComments, Text),
    KES_FIELD(EditorPath, Text),           KES_FIELD(Engine16, Engine),
    KES_NUMBER(TokenRingFlag),             KES_NUMBER(PromptTimeout),
    KES_NUMBER(ProcessTimeout),            KES_NUMBER(ShowAboutAtStartup),
    KES_NUMBER(SiteLabelMode),             KES_NUMBER(WakeOnLanEnabled),
    KES_NUMBER(StellixEnabled),            KES_FIELD(StellixUserId, Text),
    KES_FIELD(StellixPassword, Text),      KES_NUMBER(ScheduleAtDayTime),
    KES_NUMBER(ScheduleOnDay),             KES_NUMBER(Clock24Hour),
    KES_NUMBER(ScheduleDay),               KES_NUMBER(ScheduleHour),
    KES_NUMBER(ScheduleMinute),            KES_FIELD(Engine32, Engine),
    KES_FIELD(Engine33, Engine),           KES_FIELD(Engine34, Engine),
    KES_FIELD(Engine35, Engine),           KES_FIELD(Engine36, Engine),
    KES_FIELD(Engine37, Engine),           KES_FIELD(Engine38, Engine),
    KES_FIELD(Engine39, Engine),           KES_FIELD(ServerDirectoryB, Text),
    KES_FIELD(Engine41, Engine),           KES_FIELD(Engine42, Engine),
    KES_FIELD(Engine43, Engine),           KES_FIELD(Engine44, Engine),
    KES_FIELD(DdeApplication, Text),       KES_FIELD(DdeTopic, Text),
    KES_FIELD(DdeItem, Text),              KES_FIELD(Engine48, Engine),
    KES_FIELD(Engine49, Engine),           KES_NUMBER(ProtocolChoiceA),
    KES_NUMBER(ProtocolChoiceB),           KES_FIELD(Engine52, Engine),
    KES_FIELD(Engine53, Engine),           KES_FIELD(Engine54, Engine),
    KES_FIELD(WakeBroadcastAddress, Address), KES_NUMBER(AutoAssign),
    KES_FIELD(Engine57, Engine),           KES_NUMBER(NewProfileUsesNotebook),
    KES_FIELD(Engine59, Engine),           KES_FIELD(ServerDirectoryA, Text),
};

#undef KES_FIELD
#undef KES_NUMBER
// clang-format on

// The table covers every byte but the padding, each once.
constexpr bool coversRecord() {
    // Offsets must rise with no overlap, since an offset before the previous field's end fails;
    // widths plus the three padding members must then add up to sizeof, so any gap the padding
    // does not account for fails too.
    qsizetype covered = 0;
    qsizetype end = 0;
    for (const Field& f : kFields) {
        if (f.offset < end) return false;
        covered += f.width;
        end = f.offset + f.width;
    }
    const auto padding = sizeof(L::Padding2294) + sizeof(L::Padding2439) + sizeof(L::Padding3585);
    return covered + qsizetype(padding) == qsizetype(sizeof(L));
}
static_assert(coversRecord(), "every field of the site settings has its place in the file");

const QString& sectionOf(const Field& f) {
    return f.kind == Kind::Engine ? kEngineFields : kSite;
}

// ---- Texts -------------------------------------------------------------------------------
// A text is stored in double quotes, so that blanks at either end survive, with these escapes
// over the bytes of the field: \\ and \" for a backslash and a quote, \r \n \t for CR, LF and
// tab, \xHH (two upper-case hex digits) for any other control byte (below 0x20, 0x7F, and the
// five bytes Windows-1252 leaves undefined). Every other byte is written as it is.

bool needsHexEscape(unsigned char b) {
    // CR, LF and tab are also below 0x20 but have their own escapes in encodeText's switch, so
    // they never reach this test.
    return b < 0x20 || b == 0x7F || b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

// Example: the bytes a, quote, b, 0x01 become "a\"b\x01"; QByteArray::number(1, 16) gives "1",
// padded to "01", and 0x7F gives "7f", upper-cased to "7F".
QString encodeText(QByteArrayView bytes) {
    QByteArray out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (needsHexEscape(b))
                out += "\\x" + QByteArray::number(b, 16).rightJustified(2, '0').toUpper();
            else
                out += ch;
        }
    }
    out += '"';
    // The bytes Windows-1252 leaves undefined are already escaped, so the conversion is only given
    // bytes it can map.
    return fromWindows1252(out);
}

// The image of a text field holding exactly these bytes: unlike the record's setters, blanks
// at the end are kept. A shorter text is followed by one NUL and space padding.
QByteArray textImage(QByteArrayView bytes, qsizetype width) {
    // Example: "AB" at width 5 becomes A, B, NUL, space, space; a text of exactly the width gets
    // no NUL, and a longer one is cut to the width.
    QByteArray out = bytes.first(std::min(bytes.size(), width)).toByteArray();
    if (out.size() < width) {
        out += '\0';
        out += QByteArray(width - out.size(), ' ');
    }
    return out;
}

// Accepts lower-case digits although encodeText writes only upper case; -1 marks any other
// character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The field bytes of a stored text; nullopt when an escape is malformed, a quote is bare or
// the text holds a NUL.
std::optional<QByteArray> decodeText(const QString& value) {
    // Any unescaped quote fails, so the value must reach this without the enclosing quotes that
    // encodeText adds.
    const QByteArray in = toWindows1252(value);
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        // A raw NUL is refused here and an escaped one below, so a decoded text never holds the
        // NUL that textImage writes after it.
        if (c == '"' || c == '\0') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character has nothing to escape and fails.
        if (++i == in.size()) return std::nullopt;
        switch (in[i]) {
        case '\\':
            out += '\\';
            break;
        case '"':
            out += '"';
            break;
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            // Both hex digits must follow the x: "\x4" at the end of the value fails.
            if (i + 2 >= in.size()) return std::nullopt;
            const int hi = hexDigit(in[i + 1]);
            const int lo = hexDigit(in[i + 2]);
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
            out += char(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

// ---- Numbers -----------------------------------------------------------------------------

qint64 numberAt(QByteArrayView image, const Field& f) {
    // Little-endian: the loop starts at the last byte so each earlier byte shifts in below it.
    quint64 bits = 0;
    for (qsizetype i = f.width - 1; i >= 0; --i)
        bits = (bits << 8) | static_cast<unsigned char>(image[f.offset + i]);
    // Example: bytes FE FF at width 2 read 0xFFFE; for a Signed field the top bit is set, so the
    // upper bits are filled and the result is -2, while an Unsigned field gives 65534.
    if (f.kind == Kind::Signed && f.width < 8 && (bits >> (8 * f.width - 1)) & 1)
        bits |= ~quint64(0) << (8 * f.width);
    return qint64(bits);
}

QByteArray numberBytes(qint64 value, qsizetype width) {
    // Writes the low width bytes, lowest first; two's complement makes -2 at width 2 come out as
    // FE FF, the inverse of numberAt.
    QByteArray out(width, '\0');
    auto bits = quint64(value);
    for (qsizetype i = 0; i < width; ++i, bits >>= 8)
        out[i] = char(bits & 0xFF);
    return out;
}

// Optional '-' then decimal digits, nothing else; within the range of the field.
std::optional<qint64> parseNumber(const QString& text, const Field& f) {
    QStringView digits(text);
    const bool negative = digits.startsWith(u'-');
    if (negative) digits = digits.sliced(1);
    // At most twelve digits keeps the magnitude far below the qint64 limit; "-" alone is empty and
    // fails, while "-0" passes as 0.
    if (digits.isEmpty() || digits.size() > 12) return std::nullopt;
    qint64 magnitude = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9') return std::nullopt;
        magnitude = magnitude * 10 + (c.unicode() - u'0');
    }
    const qint64 value = negative ? -magnitude : magnitude;
    const int bits = int(8 * f.width);
    const qint64 low = f.kind == Kind::Signed ? -(qint64(1) << (bits - 1)) : 0;
    const qint64 high =
        f.kind == Kind::Signed ? (qint64(1) << (bits - 1)) - 1 : (qint64(1) << bits) - 1;
    // Example: a signed field of width 2 allows -32768 to 32767, an unsigned field of width 1
    // allows 0 to 255.
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<std::array<std::uint8_t, 4>> parseAddress(const QString& text) {
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4) return std::nullopt;
    std::array<std::uint8_t, 4> octets{};
    for (int i = 0; i < 4; ++i) {
        const QString& part = parts[i];
        if (part.isEmpty() || part.size() > 3) return std::nullopt;
        int value = 0;
        for (const QChar c : part) {
            if (c < u'0' || c > u'9') return std::nullopt;
            value = value * 10 + (c.unicode() - u'0');
        }
        if (value > 255) return std::nullopt;
        octets[i] = std::uint8_t(value);
    }
    return octets;
}

// The text must hold exactly two hex digits per byte of the field, with no separators or prefix.
std::optional<QByteArray> parseHex(const QString& text, qsizetype width) {
    if (text.size() != 2 * width) return std::nullopt;
    const QByteArray ascii = text.toLatin1();
    QByteArray out(width, '\0');
    for (qsizetype i = 0; i < width; ++i) {
        const int hi = hexDigit(ascii[2 * i]);
        const int lo = hexDigit(ascii[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = char(hi * 16 + lo);
    }
    return out;
}

// ---- One field in the file ---------------------------------------------------------------

QString encodeField(const SiteSettings& s, const Field& f) {
    // Address fields are written through the record's own text form; Engine fields leave the
    // switch and end up as hex, for example bytes 0A FF become "0AFF".
    const QByteArrayView image = s.bytes();
    switch (f.kind) {
    case Kind::Text:
        return encodeText(fieldBytes(image.sliced(f.offset, f.width)));
    case Kind::Unsigned:
    case Kind::Signed:
        return QString::number(numberAt(image, f));
    case Kind::Address:
        return s.wakeBroadcastText();
    case Kind::Engine:
        break;
    }
    return QString::fromLatin1(image.sliced(f.offset, f.width).toByteArray().toHex().toUpper());
}

// Stores the value read for the field; false when it does not parse.
bool decodeField(SiteSettings& s, const Field& f, const QString& value) {
    // A text longer than the field fails instead of being cut; Engine values must match the
    // field's width exactly, through parseHex.
    switch (f.kind) {
    case Kind::Text: {
        const std::optional<QByteArray> bytes = decodeText(value);
        if (!bytes || bytes->size() > f.width) return false;
        s.overwrite(f.offset, textImage(*bytes, f.width));
        return true;
    }
    case Kind::Unsigned:
    case Kind::Signed: {
        const std::optional<qint64> number = parseNumber(value, f);
        if (!number) return false;
        s.overwrite(f.offset, numberBytes(*number, f.width));
        return true;
    }
    case Kind::Address: {
        const auto octets = parseAddress(value);
        if (!octets) return false;
        s.setWakeBroadcastAddress(*octets);
        return true;
    }
    case Kind::Engine:
        break;
    }
    const std::optional<QByteArray> bytes = parseHex(value, f.width);
    if (!bytes) return false;
    s.overwrite(f.offset, *bytes);
    return true;
}

// ---- Writing -----------------------------------------------------------------------------

constexpr char kTemporaryTag[] = ".tmp-";
// Six characters from the 62 letters and digits below: exactly the shape isSettingsTemporaryName
// accepts.
constexpr int kTemporarySuffix = 6;
const char kSuffixLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

QString randomSuffix() {
    QString suffix;
    for (int i = 0; i < kTemporarySuffix; ++i)
        suffix += QLatin1Char(
            kSuffixLetters[QRandomGenerator::system()->bounded(int(sizeof kSuffixLetters) - 1)]);
    return suffix;
}

// An open-file-description lock: it belongs to this one open of the file, so it is held
// against every other open, in this process too, and it ends with the process.
// 0 done, else errno.
int lockFile(int fd, short type, bool wait) {
    // A zero start and zero length cover the whole file however long it grows; the non-waiting
    // form fails with EAGAIN or EACCES while another open holds a conflicting lock.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

bool writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // A write broken by a signal is retried; a write of zero bytes counts as failure so the
        // loop cannot spin.
        const ssize_t n = ::write(fd, p, std::size_t(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

void syncFolder(const QByteArray& folder) {
    // Syncing the folder makes the rename itself durable; a failure here is ignored, since the
    // rename has already happened.
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Puts the bytes in the file's place in one rename. They are written first to a temporary
// file beside it, named by settingsTemporaryName(), created readable by its owner only and
// synced to disk; the temporary file is locked while it is written, so that a tidy-up by
// another engine leaves it alone. Readers see the old file or the new one, never a
// half-written one.
bool replaceFile(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    const QByteArray target = QFile::encodeName(path);
    // A fresh name is tried when the chosen one exists or the created file was removed before it
    // could be locked.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray temporary = QFile::encodeName(settingsTemporaryName(path, randomSuffix()));
        const int fd =
            ::open(temporary.constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // Locked before the first byte; a file removed by a tidy-up in between is given up.
        const int locked = lockFile(fd, F_WRLCK, true);
        struct stat st {};
        // A link count of zero means a tidy-up unlinked the file between its creation and the
        // lock.
        if (locked == 0 && (::fstat(fd, &st) != 0 || st.st_nlink == 0)) {
            ::close(fd);
            continue;
        }
        // The mode is set again by fchmod because the mode given at creation is reduced by the
        // umask; syncing comes before the rename so the file's name never points to data not yet
        // on disk.
        const bool written = writeAll(fd, bytes) && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0 &&
                             ::rename(temporary.constData(), target.constData()) == 0;
        if (!written) ::unlink(temporary.constData());
        ::close(fd);
        if (written) syncFolder(QFile::encodeName(info.absolutePath()));
        return written;
    }
    return false;
}

// Applies the edits to the file's bytes in memory and puts the result in its place.
bool editFile(const QString& path, const std::function<bool(QByteArray&)>& edit) {
    // A file that does not exist starts the edit from no bytes at all; a file that exists but
    // cannot be read fails without anything written.
    QByteArray bytes;
    if (QFileInfo::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return false;
        bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) return false;
    }
    // A failed edit leaves the file as it was, since replaceFile only runs when the edit succeeds.
    return edit(bytes) && replaceFile(path, bytes);
}

} // namespace

SiteSettings defaultSiteSettings() {
    SiteSettings s;
    // Every text field starts as the empty image, a NUL then spaces, the same shape a decoded text
    // gets.
    for (const Field& f : kFields)
        if (f.kind == Kind::Text) s.overwrite(f.offset, textImage({}, f.width));
    s.setSystemNameBase(QStringLiteral("KST"));
    s.setProcessingLimit(10);
    s.setPromptTimeout(5);
    s.setProcessTimeout(60);
    s.setShowAboutAtStartup(1);
    s.setSiteLabelMode(0);
    s.setWakeOnLanEnabled(1);
    s.setScheduleAtDayTime(0);
    s.setScheduleOnDay(0);
    s.setClock24Hour(1);
    s.setScheduleDay(1);
    s.setScheduleHour(0);
    s.setScheduleMinute(0);
    s.setWakeBroadcastAddress({0, 0, 0, 0});
    s.setAutoAssign(0);
    s.setNewProfileUsesNotebook(1);
    s.setProtocolChoiceA(0);
    s.setProtocolChoiceB(0);
    s.setTokenRingFlag(1);
    return s;
}

std::int32_t readSettingsFile(const QString& path, SiteSettings& settings) {
    // A missing file is no error: the caller gets the defaults.
    if (!QFileInfo::exists(path)) {
        settings = defaultSiteSettings();
        return EngineCode::Ok;
    }
    {
        // The braces close the file before IniFile reads it again by path.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return EngineCode::SettingsDamaged;
        const QByteArray bytes = file.readAll();
        // A NUL byte anywhere marks the whole file damaged, before any key is parsed.
        if (file.error() != QFileDevice::NoError || bytes.contains('\0'))
            return EngineCode::SettingsDamaged;
    }

    const IniFile ini(path);
    SiteSettings read = defaultSiteSettings();
    // A file holding no key of a non-Engine field is damaged: a file written only by
    // writeEngineSetting, for example, holds only the Engine section and reads as SettingsDamaged.
    bool anySiteKey = false;
    for (const Field& f : kFields) {
        const QString value = ini.readString(sectionOf(f), QString::fromLatin1(f.name), kMissing);
        if (value == kMissing) continue;
        if (!decodeField(read, f, value)) return EngineCode::SettingsDamaged;
        anySiteKey = anySiteKey || f.kind != Kind::Engine;
    }
    if (!anySiteKey) return EngineCode::SettingsDamaged;
    // The caller's settings change only on success; every failing path above leaves them as they
    // were.
    settings = read;
    return EngineCode::Ok;
}

std::int32_t writeSettingsFile(const QString& path, const SiteSettings& settings) {
    // Every field is written; if writeIniString refuses any one of them, the whole write fails and
    // the file is not replaced.
    const bool written = editFile(path, [&](QByteArray& bytes) {
        for (const Field& f : kFields)
            if (!writeIniString(bytes, sectionOf(f), QString::fromLatin1(f.name),
                                encodeField(settings, f)))
                return false;
        return true;
    });
    return written ? EngineCode::Ok : EngineCode::SettingsNotSaved;
}

int readEngineSetting(const QString& path, const QString& key, int defaultValue) {
    // Reads from the Engine section, which the field table never uses.
    return IniFile(path).readInt(kEngine, key, defaultValue);
}

bool writeEngineSetting(const QString& path, const QString& key, int value) {
    return editFile(path, [&](QByteArray& bytes) {
        return writeIniString(bytes, kEngine, key, QString::number(value));
    });
}

QString settingsTemporaryName(const QString& path, const QString& suffix) {
    // Example: a path ending in settings.ini with suffix aB3xY9 gives settings.ini.tmp-aB3xY9 in
    // the same folder.
    return path + QLatin1String(kTemporaryTag) + suffix;
}

bool isSettingsTemporaryName(const QString& settingsFileName, const QString& name) {
    const QString prefix = settingsFileName + QLatin1String(kTemporaryTag);
    // The name must be the prefix plus exactly six characters, each a letter or digit.
    if (name.size() != prefix.size() + kTemporarySuffix || !name.startsWith(prefix)) return false;
    for (const QChar c : QStringView(name).sliced(prefix.size())) {
        const char16_t u = c.unicode();
        if (!((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')))
            return false;
    }
    return true;
}

int removeSettingsLeftovers(const QString& path) {
    const QFileInfo info(path);
    const QDir folder = info.absoluteDir();
    int removed = 0;
    // The pattern only narrows the listing, since its star matches suffixes of any length;
    // isSettingsTemporaryName makes the exact test.
    const QStringList names =
        folder.entryList({info.fileName() + QLatin1String(kTemporaryTag) + QStringLiteral("*")},
                         QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (!isSettingsTemporaryName(info.fileName(), name)) continue;
        const QByteArray native = QFile::encodeName(folder.filePath(name));
        // O_NONBLOCK keeps the open from waiting on a special file that carries such a name.
        const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        // A file whose writer is alive is locked by it: left alone. Where the file system has
        // no such locks, every leftover goes.
        const int busy = lockFile(fd, F_RDLCK, false);
        struct stat opened {};
        struct stat named {};
        const bool same = ::fstat(fd, &opened) == 0 && ::lstat(native.constData(), &named) == 0 &&
                          opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
                          S_ISREG(named.st_mode);
        // EAGAIN or EACCES means a writer still holds its lock; the name must still lead to the
        // regular file that was opened, so a file replaced under the name in between is not
        // removed.
        if (busy != EAGAIN && busy != EACCES && same && ::unlink(native.constData()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

} // namespace kes
