/*
 * Turns the facts of a drive-disposal job into a signed record, checks such records, and renders
 * them for reading. makeDisposalRecord first judges whether the agent's report proves the drive
 * erased, then fills the record. writeSignedRecord serialises it with canonicalJson, so the signed
 * bytes depend only on content, and writes the record with its signature beside it.
 * checkSignedRecord verifies those exact file bytes and the record's claims about format and key.
 * recordTitle and recordLines turn a record into text and default missing members to empty texts
 * or 0.
 */
#include "evidence/certificate.h"

#include "evidence/files.h"
#include "evidence/signing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace kes::evidence {
namespace {

// Key under which both the writer and the readers find the record's result.
const QString kResult = QStringLiteral("result");

// An invalid time is written as an empty text; a valid one is converted to UTC before formatting.
QString utc(const QDateTime& t) {
    return t.isValid() ? t.toUTC().toString(Qt::ISODate) : QString();
}

QString str(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString();
}

qint64 whole(const QJsonObject& o, const char* key, qint64 otherwise = -1) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble()) return otherwise;
    const double d = v.toDouble();
    if (d != std::floor(d) || d < -9.0e15 || d > 9.0e15) return otherwise;
    return qint64(d);
}

// Whether a drive command's key names one of the secure erases the categories know, and
// which category its success is.
QString categoryOfCommand(const QString& erase) {
    // Drive commands whose success counts as Purge. ata-security-erase alone counts as Clear, and
    // any other key gives an empty text, which judge reports as an unknown command.
    static const QStringList purge = {
        QStringLiteral("nvme-sanitize-block"),   QStringLiteral("nvme-sanitize-crypto"),
        QStringLiteral("nvme-sanitize-overwrite"), QStringLiteral("nvme-format-crypto"),
        QStringLiteral("nvme-format-user-data"), QStringLiteral("ata-sanitize-block"),
        QStringLiteral("ata-sanitize-crypto"),   QStringLiteral("ata-sanitize-overwrite"),
        QStringLiteral("ata-security-erase-enhanced")};
    if (purge.contains(erase)) return QStringLiteral("Purge");
    if (erase == QLatin1String("ata-security-erase")) return QStringLiteral("Clear");
    return {};
}

// Starts as not disposed with category "none"; judge sets disposed and a category only after every
// check passes.
struct Judgement {
    bool disposed = false;
    QString reason;
    QString category = QStringLiteral("none");
};

// Every way the agent's report can fall short of an erased drive.
Judgement judge(const DisposalFacts& f) {
    // The checks run in a fixed order, and the first one that fails supplies the reason.
    const QJsonObject& a = f.agent;
    Judgement j;
    const auto no = [&](const QString& why) {
        j.reason = why;
        return j;
    };
    // A job failure is checked first. The agent's own failure text is preferred over the generic
    // one.
    if (!f.jobSucceeded || !f.failure.isEmpty())
        return no(f.failure.isEmpty() ? QStringLiteral("The agent reported a failure.")
                                      : f.failure);
    if (a.isEmpty()) return no(QStringLiteral("The agent reported no disposal."));
    const QString method = str(a, "method");
    const qint64 bytes = whole(a, "bytes");
    // The report must cover exactly the drive's size. A missing "bytes" reads as -1 and never
    // matches, and a drive of unknown size (0 or less) is always refused.
    if (f.drive.size <= 0 || bytes != f.drive.size)
        return no(QStringLiteral("The agent's report covers %1 bytes, not the drive's %2.")
                      .arg(bytes)
                      .arg(f.drive.size));
    if (method == QLatin1String("overwrite")) {
        const qint64 run = whole(a, "passes");
        // Planned passes fall back to the pattern's pass count when the agent omits them. A
        // missing "passes" reads as -1, is refused, and shows as 0 in the reason.
        const qint64 planned = whole(a, "passesPlanned", f.passes.size());
        if (planned < 1 || run != planned)
            return no(QStringLiteral("%1 of the pattern's %2 passes were run.")
                          .arg(qMax<qint64>(run, 0))
                          .arg(planned));
        j.category = QStringLiteral("Clear");
    } else if (method == QLatin1String("sanitize") || method == QLatin1String("secure-erase")) {
        const QString category = categoryOfCommand(str(a, "erase"));
        if (category.isEmpty())
            return no(QStringLiteral("The agent names no drive command it knows."));
        // A missing or non-boolean commandSucceeded counts as not succeeded.
        if (!a.value(QLatin1String("commandSucceeded")).toBool(false))
            return no(QStringLiteral("The drive did not report that its command succeeded."));
        const QJsonObject markers = a.value(QLatin1String("markers")).toObject();
        const qint64 blocks = whole(markers, "blocks"), changed = whole(markers, "changed");
        // Every sampled block must have changed. For example 64 blocks with 60 changed gives "4 of
        // 64", and missing markers give "0 of 0".
        if (blocks < 1 || changed != blocks)
            return no(QStringLiteral("The drive reported success, but %1 of %2 sampled blocks "
                                     "still held what was written before its command.")
                          .arg(blocks < 1 ? 0 : blocks - qMax<qint64>(changed, 0))
                          .arg(qMax<qint64>(blocks, 0)));
        // The category comes from the command key: Purge or Clear.
        j.category = category;
    } else {
        // Any other method, including none at all, is not a disposal.
        return no(QStringLiteral("Nothing erased the drive."));
    }
    j.disposed = true;
    return j;
}

// A record that is not disposed claims no verification. An unknown kind also gives "none".
QString verificationOf(const QJsonObject& a, bool disposed) {
    if (!disposed) return QStringLiteral("none");
    QString kind = str(a, "verification");
    // Agents before the "verification" field said only "verified", which meant the passes
    // marked Verify were read back whole.
    if (kind.isEmpty() && str(a, "method") == QLatin1String("overwrite"))
        kind = QStringLiteral("full read-back");
    static const QStringList known = {QStringLiteral("full read-back"),
                                      QStringLiteral("sampled read-back"),
                                      QStringLiteral("drive report only")};
    // known[2] is "drive report only", the one kind that needs no "verified" flag. Both read-back
    // kinds need verified to be true.
    if (known.contains(kind)) {
        // A read-back is only claimed when the agent says what was read matched.
        if (kind != known[2] && !a.value(QLatin1String("verified")).toBool(false))
            return QStringLiteral("none");
        return kind;
    }
    return QStringLiteral("none");
}

// Gives the exact byte count with an SI size to one decimal, e.g. 1000000000 gives "1000000000
// bytes (1.0 GB)".
QString sizeText(qint64 bytes) {
    return QStringLiteral("%1 bytes (%2)")
        .arg(bytes)
        .arg(QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat));
}

void writeString(QByteArray& out, const QString& s) {
    out += '"';
    const QByteArray u = s.toUtf8();
    for (const char c : u) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (b < 0x20 || b == 0x7F)
            out += "\\u00" + QByteArray::number(b, 16).rightJustified(2, '0');
        else
            out += c;
    }
    out += '"';
}

// Writes the canonical form that gets signed: objects and arrays one member per line, indented two
// spaces per level, with the closing bracket at the parent's indent. Empty containers stay on one
// line as {} or [].
void writeValue(QByteArray& out, const QJsonValue& v, int depth) {
    const QByteArray indent(2 * (depth + 1), ' '), closing(2 * depth, ' ');
    switch (v.type()) {
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        if (o.isEmpty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        QStringList keys = o.keys();
        // Sorting makes the bytes independent of insertion order, so the same record always signs
        // the same way.
        std::sort(keys.begin(), keys.end()); // by UTF-16 code units, whatever Qt keeps
        for (qsizetype i = 0; i < keys.size(); ++i) {
            out += indent;
            writeString(out, keys[i]);
            out += ": ";
            writeValue(out, o.value(keys[i]), depth + 1);
            // A comma follows every member but the last.
            out += i + 1 < keys.size() ? ",\n" : "\n";
        }
        out += closing + '}';
        return;
    }
    case QJsonValue::Array: {
        const QJsonArray a = v.toArray();
        if (a.isEmpty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (qsizetype i = 0; i < a.size(); ++i) {
            out += indent;
            writeValue(out, a[i], depth + 1);
            out += i + 1 < a.size() ? ",\n" : "\n";
        }
        out += closing + ']';
        return;
    }
    case QJsonValue::String:
        writeString(out, v.toString());
        return;
    case QJsonValue::Bool:
        out += v.toBool() ? "true" : "false";
        return;
    case QJsonValue::Double: {
        // Records hold whole numbers only; anything else is written as its nearest whole.
        const double d = v.toDouble();
        // NaN and infinities are written as 0, and 2.6 is written as 3.
        out += std::isfinite(d) ? QByteArray::number(qint64(std::llround(d))) : "0";
        return;
    }
    // A missing value is written the same as null.
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        return;
    }
}

// Keeps at most the first 40 characters and turns everything but ASCII letters, digits, '-' and
// '_' into '_', so "WD 12/3" gives "WD_12_3". An empty result becomes "DRIVE".
QString safeName(const QString& text) {
    QString s;
    for (const QChar c : text.left(40))
        s += (c.isLetterOrNumber() && c.unicode() < 128) || c == u'-' || c == u'_' ? c : u'_';
    return s.isEmpty() ? QStringLiteral("DRIVE") : s;
}

} // namespace

// Every record gets a fresh random id. The result and category come from judge, while descriptive
// members are copied from the facts whether or not the drive was disposed.
QJsonObject makeDisposalRecord(const DisposalFacts& f, const QString& keyFingerprint) {
    const QJsonObject& a = f.agent;
    const Judgement j = judge(f);
    QJsonObject r;
    r.insert(QStringLiteral("format"), kRecordFormat);
    r.insert(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    r.insert(kResult, QLatin1String(j.disposed ? kDisposed : kNotDisposed));
    // A reason is stored only for a record that is not disposed.
    if (!j.disposed) r.insert(QStringLiteral("reason"), j.reason);
    r.insert(QStringLiteral("site"), f.site);
    r.insert(QStringLiteral("system"),
             QJsonObject{{QStringLiteral("name"), f.systemName},
                         {QStringLiteral("address"), f.systemAddress},
                         {QStringLiteral("serial"), f.systemSerial}});
    // An empty interface is stored as "unknown" so the member is never blank.
    r.insert(QStringLiteral("drive"), QJsonObject{{QStringLiteral("device"), f.drive.device},
                                                  {QStringLiteral("model"), f.drive.model},
                                                  {QStringLiteral("serial"), f.drive.serial},
                                                  {QStringLiteral("size"), f.drive.size},
                                                  {QStringLiteral("interface"),
                                                   f.drive.interface.isEmpty()
                                                       ? QStringLiteral("unknown")
                                                       : f.drive.interface}});
    r.insert(QStringLiteral("pattern"),
             QJsonObject{{QStringLiteral("profile"), f.profile},
                         {QStringLiteral("file"), f.patternFile},
                         {QStringLiteral("passes"), QJsonArray::fromStringList(f.passes)},
                         {QStringLiteral("driveCommand"), f.driveCommandRule}});
    // The agent's method is named only when the judgement accepted it.
    const QString performed = j.disposed ? str(a, "method") : QStringLiteral("none");
    // A missing or negative pass count becomes 0. Planned falls back to the pattern's pass count,
    // as in judge.
    const qint64 run = qMax<qint64>(0, whole(a, "passes", 0));
    const qint64 planned = whole(a, "passesPlanned", f.passes.size());
    QString description = QStringLiteral("none");
    // One pass reads "Overwrite, 1 pass" and three read "Overwrite, 3 passes"; an accepted drive
    // command shows the agent's command text.
    if (performed == QLatin1String("overwrite"))
        description = QStringLiteral("Overwrite, %1 pass%2").arg(run).arg(run == 1 ? "" : "es");
    else if (j.disposed)
        description = str(a, "command");
    r.insert(QStringLiteral("method"),
             QJsonObject{{QStringLiteral("performed"), performed},
                         {QStringLiteral("description"), description},
                         {QStringLiteral("nist80088"), j.category},
                         {QStringLiteral("passesRun"), run},
                         {QStringLiteral("passesPlanned"), planned}});
    // The drive-command section appears whenever the agent named an erase, even when the disposal
    // was refused, so the record shows what the drive reported.
    if (a.contains(QLatin1String("erase"))) {
        const QJsonObject markers = a.value(QLatin1String("markers")).toObject();
        QJsonObject command{
            {QStringLiteral("name"), str(a, "command")},
            {QStringLiteral("outcome"), str(a, "commandOutcome")},
            {QStringLiteral("succeeded"), a.value(QLatin1String("commandSucceeded")).toBool()}};
        if (!markers.isEmpty())
            command.insert(QStringLiteral("markerBlocks"),
                           QStringLiteral("%1 of %2 sampled blocks changed")
                               .arg(qMax<qint64>(0, whole(markers, "changed", 0)))
                               .arg(qMax<qint64>(0, whole(markers, "blocks", 0))));
        r.insert(QStringLiteral("driveCommand"), command);
    }
    if (!str(a, "drive").isEmpty()) r.insert(QStringLiteral("driveNote"), str(a, "drive"));
    const QString verification = verificationOf(a, j.disposed);
    QJsonObject v{{QStringLiteral("kind"), verification}};
    if (verification == QLatin1String("sampled read-back")) {
        // The share is a fraction shown as a percentage to two decimals, e.g. 0.015 gives "1.50%".
        // A missing share gives "0.00%".
        const double share = a.value(QLatin1String("sampledShare")).toDouble(0);
        v.insert(QStringLiteral("share"), QString::number(100.0 * share, 'f', 2) + u'%');
    }
    r.insert(QStringLiteral("verification"), v);
    r.insert(QStringLiteral("started"), utc(f.started));
    r.insert(QStringLiteral("ended"), utc(f.ended));
    r.insert(QStringLiteral("administrator"), f.administrator);
    r.insert(QStringLiteral("otherDrives"), QJsonArray::fromStringList(f.otherDrives));
    // The fingerprint is inside the signed bytes, and checkSignedRecord compares it with the key
    // that verified the signature.
    r.insert(QStringLiteral("signingKey"), keyFingerprint);
    return r;
}

// These exact bytes, including the final newline, are what gets signed and what is written to the
// file.
QByteArray canonicalJson(const QJsonObject& record) {
    QByteArray out;
    writeValue(out, record, 0);
    out += '\n';
    return out;
}

// Gives the path of the written .json, or an empty text with the reason in error when error is not
// null. Signing comes first, so nothing is written for a record that cannot be signed.
QString writeSignedRecord(const QString& folder, const QJsonObject& record,
                          const QByteArray& privatePem, QString* error) {
    const auto fail = [&](const QString& why) {
        if (error) *error = why;
        return QString();
    };
    const QByteArray bytes = canonicalJson(record);
    const QByteArray signature = sign(privatePem, bytes);
    if (signature.isEmpty()) return fail(QStringLiteral("The record could not be signed"));
    if (!QDir().mkpath(folder))
        return fail(QStringLiteral("The folder %1 cannot be made").arg(folder));
    const QDateTime ended =
        QDateTime::fromString(record.value(QLatin1String("ended")).toString(), Qt::ISODate);
    // The file name uses the record's end time, or the current time when that is missing or
    // unreadable.
    const QString stamp = (ended.isValid() ? ended : QDateTime::currentDateTimeUtc())
                              .toUTC()
                              .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString serial =
        safeName(record.value(QLatin1String("drive")).toObject().value(QLatin1String("serial"))
                     .toString());
    QString base = QDir(folder).filePath(stamp + u'-' + serial);
    // An existing name gets a number added, STAMP-SERIAL.json then STAMP-SERIAL-2.json and so on,
    // so no earlier record is overwritten.
    for (int n = 2; QFileInfo::exists(base + QStringLiteral(".json")); ++n)
        base = QDir(folder).filePath(stamp + u'-' + serial + u'-' + QString::number(n));
    const QString json = base + QStringLiteral(".json");
    // The signature first: a .json seen under its name always has its signature beside it.
    if (!replaceFile(json + QStringLiteral(".sig"), signature, 0644) ||
        !replaceFile(json, bytes, 0644)) {
        // After either write fails, the signature is removed so it is not left without its record.
        QFile::remove(json + QStringLiteral(".sig"));
        return fail(QStringLiteral("The record cannot be written to %1").arg(folder));
    }
    return json;
}

// ok is true only when every step passes. record is filled as soon as the file parses, so a caller
// can still show the contents of a file that fails a later check.
Checked checkSignedRecord(const QString& jsonPath, const QByteArray& publicPem) {
    Checked c;
    QFile file(jsonPath), sigFile(jsonPath + QStringLiteral(".sig"));
    if (!file.open(QIODevice::ReadOnly)) {
        c.reason = QStringLiteral("%1 cannot be read").arg(jsonPath);
        return c;
    }
    // Files over 1 MiB are refused before reading, and the read is capped at the same limit.
    constexpr qint64 kLimit = 1024 * 1024;
    if (file.size() > kLimit) {
        c.reason = QStringLiteral("%1 is too large to be a certificate").arg(jsonPath);
        return c;
    }
    const QByteArray bytes = file.read(kLimit);
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isObject()) c.record = doc.object();
    if (!sigFile.open(QIODevice::ReadOnly)) {
        c.reason = QStringLiteral("%1 has no signature beside it (%2.sig)")
                       .arg(jsonPath, QFileInfo(jsonPath).fileName());
        return c;
    }
    // At most 65 bytes of the signature file are read.
    const QByteArray signature = sigFile.read(65);
    const QString fingerprint = publicKeyFingerprint(publicPem);
    if (fingerprint.isEmpty()) {
        c.reason = QStringLiteral("The public key is not an Ed25519 key");
        return c;
    }
    // The signature is checked over the raw file bytes before any claim inside is trusted, so a
    // changed file is reported as a mismatch rather than as a bad format.
    if (!verify(publicPem, bytes, signature)) {
        c.reason = QStringLiteral("The signature does not match: the file was changed, or it was "
                                  "signed with another key");
        return c;
    }
    // whole gives -1 for a missing or non-numeric format, which fails the comparison.
    if (!doc.isObject() || whole(c.record, "format") != kRecordFormat) {
        c.reason = QStringLiteral("The file is signed but is not a record of a known format");
        return c;
    }
    if (c.record.value(QLatin1String("signingKey")).toString() != fingerprint) {
        c.reason = QStringLiteral("The record names another signing key");
        return c;
    }
    c.ok = true;
    return c;
}

// Any result other than disposed, including a missing one, gets the not-disposed title.
QString recordTitle(const QJsonObject& r) {
    return r.value(kResult).toString() == QLatin1String(kDisposed)
               ? QStringLiteral("Disposal certificate")
               : QStringLiteral("Disposal report: not disposed");
}

// Lines follow a fixed order. The reason, drive-command, drive-note and other-drives lines appear
// only when the record has those members, and a missing member prints as an empty text or 0.
QStringList recordLines(const QJsonObject& r) {
    const QJsonObject system = r.value(QLatin1String("system")).toObject();
    const QJsonObject drive = r.value(QLatin1String("drive")).toObject();
    const QJsonObject pattern = r.value(QLatin1String("pattern")).toObject();
    const QJsonObject method = r.value(QLatin1String("method")).toObject();
    const QJsonObject verification = r.value(QLatin1String("verification")).toObject();
    QStringList lines;
    lines << QStringLiteral("Result: ") + r.value(kResult).toString();
    if (r.contains(QLatin1String("reason")))
        lines << QStringLiteral("Reason: ") + str(r, "reason");
    lines << QStringLiteral("Site: ") + str(r, "site");
    lines << QStringLiteral("System: %1, hardware address %2, serial %3")
                 .arg(str(system, "name"), str(system, "address"), str(system, "serial"));
    lines << QStringLiteral("Drive: %1, serial %2, %3, %4 (%5)")
                 .arg(str(drive, "model"), str(drive, "serial"), sizeText(whole(drive, "size", 0)),
                      str(drive, "interface"), str(drive, "device"));
    QStringList passes;
    for (const QJsonValue& p : pattern.value(QLatin1String("passes")).toArray())
        passes << p.toString();
    lines << QStringLiteral("Pattern: %1 (%2): %3; the drive's own command: %4")
                 .arg(str(pattern, "profile"), str(pattern, "file"), passes.join(QStringLiteral("; ")),
                      str(pattern, "driveCommand"));
    lines << QStringLiteral("Method: %1; category: %2; passes run: %3 of %4")
                 .arg(str(method, "description"), str(method, "nist80088"))
                 .arg(whole(method, "passesRun", 0))
                 .arg(whole(method, "passesPlanned", 0));
    if (r.contains(QLatin1String("driveCommand"))) {
        const QJsonObject c = r.value(QLatin1String("driveCommand")).toObject();
        QString line = QStringLiteral("Drive command: %1: %2")
                           .arg(str(c, "name"), str(c, "outcome"));
        if (c.contains(QLatin1String("markerBlocks"))) line += QStringLiteral("; ") + str(c, "markerBlocks");
        lines << line;
    }
    if (r.contains(QLatin1String("driveNote")))
        lines << QStringLiteral("Drive note: ") + str(r, "driveNote");
    QString v = QStringLiteral("Verification: ") + str(verification, "kind");
    if (verification.contains(QLatin1String("share")))
        v += QStringLiteral(" (") + str(verification, "share") + QStringLiteral(" of the drive)");
    lines << v;
    lines << QStringLiteral("Started: ") + str(r, "started");
    lines << QStringLiteral("Ended: ") + str(r, "ended");
    lines << QStringLiteral("Administrator: ") + str(r, "administrator");
    QStringList others;
    for (const QJsonValue& o : r.value(QLatin1String("otherDrives")).toArray())
        others << o.toString();
    if (!others.isEmpty())
        lines << QStringLiteral("Other drives of the system, not touched by this job: ") +
                     others.join(QStringLiteral("; "));
    lines << QStringLiteral("Record: ") + str(r, "id");
    lines << QStringLiteral("Signing key (SHA-256): ") + str(r, "signingKey");
    return lines;
}

} // namespace kes::evidence
