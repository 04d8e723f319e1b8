#pragma once
// Disposal certificates in the console: a certificate's page as a PDF, the newest certificate
// of a system checked and rendered for viewing, and the certificates of several systems
// exported to a folder with their signatures, their pages and the site's public key. No
// widgets here: the panels call these and show what comes back.
//
// A certificate is NAME.json with its signature NAME.json.sig beside it (evidence/
// certificate.h); the engine lists a system's certificates and names the site's public key
// file DISPOSAL.PUB (Engine::GetDisposalCertificates).

#include "engine/engine.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace kes {

inline const QString kCertificateTitle = QStringLiteral("Kestrane - Disposal Certificate");
inline const QString kCertificatesTitle = QStringLiteral("Kestrane - Disposal Certificates");

// Writes the page of one record to pdfPath (through a temporary file, then renamed): the
// title (a report "not disposed" in red with its reason under it), every line of the record,
// the state of the signature check when the page was made, and the two commands that check
// the files independently. The commands name the certificate after the PDF (NAME.pdf checks
// NAME.json) and the key file as it is named beside them. Long lines wrap; text that does not
// fit on the A4 page goes on to a second one. False with the reason when the file cannot be
// written.
bool writeCertificatePdf(const QJsonObject& record, bool checkedOk, const QString& reason,
                         const QString& pdfPath, QString* error = nullptr,
                         const QString& keyFileName = QStringLiteral("DISPOSAL.PUB"));

// What checking one certificate against the site's public key file found.
struct CertificateCheck {
    bool ok = false;
    QString reason;     // why it does not check out
    QJsonObject record; // what the file claims, also when it does not check out
};
// An empty or unreadable key file does not check anything.
CertificateCheck checkCertificate(const QString& jsonPath, const QString& publicKeyFile);

// The folder of the console's own cache that the pages for viewing are rendered into.
QString certificateCacheFolder();

// The newest certificate of a system, checked now and rendered into the folder as NAME.pdf.
// The path of the PDF, or empty with the reason (no certificate, the engine's status, the
// page not written).
QString renderLatestCertificate(Engine& engine, std::int32_t systemKey, const QString& folder,
                                QString* error = nullptr);
// Whether the engine lists at least one certificate for the system.
bool hasCertificates(Engine& engine, std::int32_t systemKey);

// What an export did.
struct CertificateExport {
    QString folder;
    int exported = 0;            // certificates copied with their signature and page
    int systemsWithout = 0;      // selected systems the engine lists none for
    QStringList notValid;        // "NAME.json (system): reason" of those that did not check
    QStringList failed;          // what could not be exported, with the reason
    QStringList keyFiles;        // the public key files written or found in the folder
    // The message shown at the end.
    QString summary() const;
};

// Exports every certificate the engine lists for each system into the folder: NAME.json and
// NAME.json.sig copied, NAME.pdf rendered beside them, and the site's public key copied once.
// A certificate that does not check is exported all the same, its page saying NOT VALID. A
// different file already in the folder under a name is never replaced: the export takes the
// next free name (NAME-2, NAME-3, ...); a file with the same bytes is taken as already there.
// The summary names a system as the engine names it (GetClientName).
CertificateExport exportCertificates(Engine& engine, const std::vector<std::int32_t>& systems,
                                     const QString& folder);

} // namespace kes
