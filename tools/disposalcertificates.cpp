/*
 * Produces the printable page of a signed disposal certificate and copies certificates out of the
 * engine's store. writeCertificatePdf draws the page into memory with PageText and writes it with
 * writeFileAtomically. checkCertificate pairs evidence::checkSignedRecord with reading the site's
 * public key. renderLatestCertificate makes one page for a system's first-listed certificate.
 * exportCertificates copies every certificate of the chosen systems, with its signature and the
 * site key, into one folder; freeName picks names that overwrite nothing different, and the counts
 * and failures go into a CertificateExport.
 */
#include "tools/disposalcertificates.h"

#include "evidence/certificate.h"
#include "evidence/signing.h"
#include "platform/enginestring.h"
#include "tools/atomicfile.h"

#include <QBuffer>
#include <QColor>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QStandardPaths>
#include <QTextLayout>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace kes {

namespace {

// Certificates are small (the engine refuses to read one above a megabyte); keys smaller.
constexpr qint64 kFileLimit = 1024 * 1024;

// Nullopt when the file cannot be opened or exceeds kFileLimit; the size is checked before
// anything is read, and an empty file gives an empty array, not nullopt.
std::optional<QByteArray> readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kFileLimit) return std::nullopt;
    return file.readAll();
}

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Lays text out down the printable area of the writer's pages, a new page when the next line
// does not fit.
class PageText {
public:
    // m_area is the page's printable rectangle in pixels at the writer's resolution; m_y counts
    // down from its top.
    PageText(QPdfWriter& writer, QPainter& painter)
        : m_writer(writer), m_painter(painter),
          m_area(writer.pageLayout().paintRectPixels(writer.resolution())) {}

    // One paragraph, wrapped at word boundaries or, for a word longer than a line, anywhere.
    void paragraph(const QString& text, const QFont& font, const QColor& colour = Qt::black,
                   qreal spaceAfter = 0.4) {
        // Laying out against the writer gives line metrics at the writer's resolution rather than
        // the screen's.
        QTextLayout layout(text, font, &m_writer);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        // Every line takes the full printable width; vertical placement happens below, line by
        // line.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
            line.setLineWidth(m_area.width());
        layout.endLayout();
        m_painter.setPen(colour);
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            // The m_y > 0 test lets a line stand at the top of a fresh page even when it is taller
            // than the page, so the same line never causes a second break.
            if (m_y > 0 && m_y + line.height() > m_area.height()) newPage();
            // line.y() is the line's offset inside the layout; subtracting it puts the line's top
            // at m_y.
            line.draw(&m_painter, QPointF(0, m_y - line.y()));
            m_y += line.height();
        }
        // The space after is a fraction of the font's line height: the default 0.4 adds 40 percent
        // of one line.
        m_y += QFontMetricsF(font, &m_writer).height() * spaceAfter;
    }

    void rule() {
        // At 300 dpi the gap is 25 pixels and the pen is 2 pixels wide.
        const qreal gap = m_writer.resolution() / 12.0;
        // When the rule and its gaps do not fit, the page break itself separates the sections and
        // no line is drawn.
        if (m_y + 2 * gap > m_area.height()) {
            newPage();
            return;
        }
        m_y += gap;
        m_painter.setPen(QPen(Qt::darkGray, m_writer.resolution() / 150.0));
        m_painter.drawLine(QPointF(0, m_y), QPointF(m_area.width(), m_y));
        m_y += gap;
    }

private:
    void newPage() {
        m_writer.newPage();
        m_y = 0;
    }

    QPdfWriter& m_writer;
    QPainter& m_painter;
    QRectF m_area;
    qreal m_y = 0;
};

QFont sized(QFont font, qreal points, bool bold = false) {
    font.setPointSizeF(points);
    font.setBold(bold);
    // Any letter spacing turns ligatures off: "fi" stays two letters, so that the text copied
    // out of the page (a file name, a command) is the text that was written.
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.05);
    return font;
}

} // namespace

bool writeCertificatePdf(const QJsonObject& record, bool checkedOk, const QString& reason,
                         const QString& pdfPath, QString* error, const QString& keyFileName) {
    const auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    const QString title = evidence::recordTitle(record);
    const bool disposed =
        record.value(QLatin1String("result")).toString() == QLatin1String(evidence::kDisposed);
    // The page names the JSON file that shares its base name: CERT-2.pdf refers to CERT-2.json,
    // which is how exportCertificates lays out the folder.
    const QString json = QFileInfo(pdfPath).completeBaseName() + QStringLiteral(".json");

    // The PDF is built in memory first, so the target is replaced only by a complete document.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        // The writer and painter live in this block; buffer.data() is read only after
        // painter.end() has finished the document and the writer is gone.
        QPdfWriter writer(&buffer);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(20, 18, 20, 18), QPageLayout::Millimeter));
        writer.setResolution(300);
        writer.setTitle(title);
        writer.setCreator(QStringLiteral("Kestrane"));
        QPainter painter;
        // begin fails when the writer cannot start a document; nothing is written to pdfPath then.
        if (!painter.begin(&writer)) return fail(QStringLiteral("The page cannot be drawn"));
        PageText page(writer, painter);
        const QFont base = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        const QColor red(0xb0, 0, 0), green(0, 0x66, 0x22);

        // Any result other than evidence::kDisposed shows the title in red, with a reason line
        // below it.
        page.paragraph(title, sized(base, 20, true), disposed ? Qt::black : red, 0.3);
        if (!disposed)
            page.paragraph(QStringLiteral("Reason: ") +
                               record.value(QLatin1String("reason")).toString(),
                           sized(base, 13, true), red, 0.3);
        // A valid signature names the signing key taken from the record; an invalid one carries
        // the check's reason.
        const QString signature =
            checkedOk ? QStringLiteral("Signature: valid, site key ") +
                            record.value(QLatin1String("signingKey")).toString()
                      : QStringLiteral("Signature: NOT VALID: ") + reason;
        page.paragraph(signature, sized(base, 10, true), checkedOk ? green : red, 0.2);
        if (!checkedOk)
            page.paragraph(QStringLiteral("This page shows what the file claims. Its signature "
                                          "does not check out, so it proves nothing."),
                           sized(base, 10, true), red, 0.2);
        // This time comes from the clock at rendering, not from the record.
        page.paragraph(QStringLiteral("Checked when this page was made, %1 UTC.")
                           .arg(QDateTime::currentDateTimeUtc().toString(
                               QStringLiteral("yyyy-MM-dd HH:mm:ss"))),
                       sized(base, 8), Qt::darkGray, 0.2);
        page.rule();
        for (const QString& line : evidence::recordLines(record))
            page.paragraph(line, sized(base, 10));
        page.rule();
        page.paragraph(QStringLiteral("To check this certificate independently"),
                       sized(base, 11, true), Qt::black, 0.3);
        page.paragraph(QStringLiteral("Keep %1 and its signature %1.sig unchanged in one folder "
                                      "with the site's public key %2, whose SHA-256 fingerprint "
                                      "is the signing key above, and run either command:")
                           .arg(json, keyFileName),
                       sized(base, 9));
        page.paragraph(QStringLiteral("kestrane-verify --key %1 %2").arg(keyFileName, json),
                       sized(fixed, 8.5));
        page.paragraph(QStringLiteral("openssl pkeyutl -verify -pubin -inkey %1 -rawin -in %2 "
                                      "-sigfile %2.sig")
                           .arg(keyFileName, json),
                       sized(fixed, 8.5));
        if (!painter.end()) return fail(QStringLiteral("The page cannot be drawn"));
    }
    if (const int rc = writeFileAtomically(pdfPath, buffer.data()))
        return fail(QStringLiteral("%1 cannot be written: %2").arg(pdfPath, errnoText(rc)));
    return true;
}

CertificateCheck checkCertificate(const QString& jsonPath, const QString& publicKeyFile) {
    // An empty key path is not read at all; the record is still checked with empty key bytes, so
    // its contents come back for the page.
    const auto key = publicKeyFile.isEmpty() ? std::nullopt : readSmallFile(publicKeyFile);
    const evidence::Checked c = evidence::checkSignedRecord(jsonPath, key.value_or(QByteArray()));
    CertificateCheck out{c.ok, c.reason, c.record};
    // Without key bytes the result is never ok, whatever the check said, and the reason names
    // evidence::kPublicKeyFile.
    if (!key) {
        out.ok = false;
        out.reason = publicKeyFile.isEmpty()
                         ? QStringLiteral("The site has no public key (%1) to check it with")
                               .arg(QLatin1String(evidence::kPublicKeyFile))
                         : QStringLiteral("The site's public key (%1) cannot be read")
                               .arg(QLatin1String(evidence::kPublicKeyFile));
    }
    return out;
}

QString certificateCacheFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
           QStringLiteral("/certificates");
}

QString renderLatestCertificate(Engine& engine, std::int32_t systemKey, const QString& folder,
                                QString* error) {
    const auto fail = [&](const QString& why) {
        if (error) *error = why;
        return QString();
    };
    QStringList files;
    QString publicKey;
    // A non-zero engine status is reported with its number, and nothing is rendered.
    if (const std::int32_t rc = engine.GetDisposalCertificates(systemKey, files, publicKey))
        return fail(QStringLiteral("The system's disposal certificates cannot be listed (status "
                                   "%1).")
                        .arg(rc));
    if (files.isEmpty()) return fail(QStringLiteral("The system has no disposal certificate."));
    if (!QDir().mkpath(folder))
        return fail(QStringLiteral("The folder %1 cannot be made.").arg(folder));
    // Only the first listed file is rendered; an earlier page of the same name in the folder is
    // replaced.
    const QString newest = files.front();
    const CertificateCheck check = checkCertificate(newest, publicKey);
    const QString pdf =
        QDir(folder).filePath(QFileInfo(newest).completeBaseName() + QStringLiteral(".pdf"));
    QString why;
    // A certificate whose signature fails still gets a page, marked NOT VALID; only drawing or
    // writing errors fail here. No key file name is passed, so the page uses writeCertificatePdf's
    // default.
    if (!writeCertificatePdf(check.record, check.ok, check.reason, pdf, &why)) return fail(why);
    return pdf;
}

bool hasCertificates(Engine& engine, std::int32_t systemKey) {
    QStringList files;
    QString publicKey;
    return engine.GetDisposalCertificates(systemKey, files, publicKey) == 0 && !files.isEmpty();
}

// ---- Export -----------------------------------------------------------------------------

namespace {

// The first of NAME, NAME-2, NAME-3, ... under which each of the copied files is absent from
// the folder or already there with the same bytes, and each rendered file absent, unless all
// the copied files were found there the same (the rendered one is then the page of the same
// certificate). Nullopt when none of the first thousand names is free.
std::optional<QString> freeName(const QDir& dir, const QString& name,
                                const std::vector<std::pair<QString, QByteArray>>& copied,
                                const QStringList& rendered) {
    // Example: for CERT with .json and .json.sig copied and .pdf rendered, a CERT.json with other
    // bytes moves on to CERT-2. CERT.json and CERT.json.sig present with the same bytes make CERT
    // usable even if CERT.pdf exists. CERT.pdf alone, without the copies, also moves on.
    for (int n = 1; n <= 1000; ++n) {
        const QString base = n == 1 ? name : name + u'-' + QString::number(n);
        bool usable = true, allThere = true;
        for (const auto& [suffix, bytes] : copied) {
            const QFileInfo there(dir.filePath(base + suffix));
            if (!there.exists()) {
                allThere = false;
                continue;
            }
            // Only a regular file of the same size is read for comparison; a folder, or a file of
            // another size, counts as different without reading.
            const auto current = there.isFile() && there.size() == bytes.size()
                                     ? readSmallFile(there.filePath())
                                     : std::nullopt;
            if (!current || *current != bytes) usable = false;
        }
        for (const QString& suffix : rendered)
            if (QFileInfo::exists(dir.filePath(base + suffix)) && !allThere) usable = false;
        if (usable) return base;
    }
    return std::nullopt;
}

// Writes the file unless it is there with the same bytes already; the errno of a failure.
int place(const QString& path, const QByteArray& bytes) {
    // A file over kFileLimit reads as nullopt, which never equals bytes, so it is rewritten.
    if (QFileInfo(path).isFile() && readSmallFile(path) == bytes) return 0;
    return writeFileAtomically(path, bytes);
}

} // namespace

QString CertificateExport::summary() const {
    // The failure heading appears only when there are failures; the not-valid heading always
    // shows, with its count.
    QStringList lines;
    lines << QStringLiteral("Certificates exported to %1: %2").arg(folder).arg(exported);
    lines << QStringLiteral("Selected systems without certificates: %1").arg(systemsWithout);
    lines << QStringLiteral("Signature not valid (exported, the page says NOT VALID): %1")
                 .arg(notValid.size());
    for (const QString& n : notValid)
        lines << QStringLiteral("  ") + n;
    if (!failed.isEmpty()) {
        lines << QStringLiteral("Not exported: %1").arg(failed.size());
        for (const QString& f : failed)
            lines << QStringLiteral("  ") + f;
    }
    return lines.join(u'\n');
}

CertificateExport exportCertificates(Engine& engine, const std::vector<std::int32_t>& systems,
                                     const QString& folder) {
    CertificateExport out;
    out.folder = folder;
    const QDir dir(folder);
    if (!QDir().mkpath(folder)) {
        out.failed << QStringLiteral("The folder %1 cannot be made").arg(folder);
        return out;
    }
    std::map<QByteArray, QString> keysPlaced; // a key's bytes: its file's name in the folder
    for (std::int32_t key : systems) {
        QString name;
        // GetClientName receives a copy, so the rest of the loop uses key as it was.
        std::int32_t asked = key;
        engine.GetClientName(asked, name);
        name = FromEngineString(name).trimmed();
        if (name.isEmpty()) name = QStringLiteral("system %1").arg(key);
        QStringList files;
        QString publicKey;
        // A listing failure is recorded and the system skipped; it is not counted among systems
        // without certificates.
        if (const std::int32_t rc = engine.GetDisposalCertificates(key, files, publicKey)) {
            out.failed << QStringLiteral("%1: the certificates cannot be listed (status %2)")
                              .arg(name)
                              .arg(rc);
            continue;
        }
        if (files.isEmpty()) {
            ++out.systemsWithout;
            continue;
        }

        // The site's key, once for every system that has the same one.
        QString keyName = QLatin1String(evidence::kPublicKeyFile);
        const auto keyBytes = publicKey.isEmpty() ? std::nullopt : readSmallFile(publicKey);
        if (keyBytes) {
            auto placed = keysPlaced.find(*keyBytes);
            // The map is keyed by the key's bytes: a second system with the same key reuses the
            // file already placed, and a different key gets the next free name, with -2 and so on
            // after the stem.
            if (placed == keysPlaced.end()) {
                const QString suffix = QStringLiteral(".PUB");
                const QString stem = QFileInfo(keyName).completeBaseName();
                const auto base = freeName(dir, stem, {{suffix, *keyBytes}}, {});
                // Having no free name is reported as EEXIST, whose text then appears in the
                // failure line.
                const int rc = base ? place(dir.filePath(*base + suffix), *keyBytes) : EEXIST;
                if (rc == 0) {
                    placed = keysPlaced.emplace(*keyBytes, *base + suffix).first;
                    out.keyFiles << dir.filePath(placed->second);
                } else {
                    // A key that could not be placed stays out of the map, so the next system with
                    // the same key tries again, and this system's pages keep the default key name.
                    out.failed << QStringLiteral("%1: %2").arg(keyName, errnoText(rc));
                }
            }
            if (placed != keysPlaced.end()) keyName = placed->second;
        }

        for (const QString& json : files) {
            const QFileInfo source(json);
            // An unreadable or oversized JSON is skipped; a missing or unreadable signature just
            // leaves .json.sig out of the copied set.
            const auto bytes = readSmallFile(json);
            if (!bytes) {
                out.failed << QStringLiteral("%1 (%2): the file cannot be read")
                                  .arg(source.fileName(), name);
                continue;
            }
            const QByteArray signature =
                readSmallFile(json + QStringLiteral(".sig")).value_or(QByteArray());
            std::vector<std::pair<QString, QByteArray>> copied{{QStringLiteral(".json"), *bytes}};
            if (!signature.isEmpty()) copied.emplace_back(QStringLiteral(".json.sig"), signature);
            const auto base = freeName(dir, source.completeBaseName(), copied,
                                       {QStringLiteral(".pdf")});
            if (!base) {
                out.failed << QStringLiteral("%1 (%2): no free name in the folder")
                                  .arg(source.fileName(), name);
                continue;
            }
            const CertificateCheck check = checkCertificate(json, publicKey);
            // The signature first: a .json seen under its name has its signature beside it.
            int rc = 0;
            // The loop stops at the first failed file, and the PDF is written only when every copy
            // is in place.
            for (auto it = copied.rbegin(); rc == 0 && it != copied.rend(); ++it)
                rc = place(dir.filePath(*base + it->first), it->second);
            QString why;
            if (rc != 0) why = errnoText(rc);
            else if (!writeCertificatePdf(check.record, check.ok, check.reason,
                                          dir.filePath(*base + QStringLiteral(".pdf")), &why,
                                          keyName))
                rc = -1;
            if (rc != 0) {
                out.failed << QStringLiteral("%1 (%2): %3").arg(source.fileName(), name, why);
                continue;
            }
            // A certificate with an invalid signature counts as exported and is also listed under
            // notValid, with its reason.
            ++out.exported;
            if (!check.ok)
                out.notValid << QStringLiteral("%1.json (%2): %3").arg(*base, name, check.reason);
        }
    }
    return out;
}

} // namespace kes
