// kestrane-verify: checks disposal certificates against a site's public key and prints what
// each one says.
//
//   kestrane-verify --key DISPOSAL.PUB CERT.json [CERT.json ...]
//
// Exit status: 0 when every file checks out, 1 when one does not, 2 on a usage error.
#include "evidence/certificate.h"
#include "evidence/signing.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

namespace {

// Converted to the local 8-bit encoding; each call ends with a line break.
void print(FILE* to, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), to);
    std::fputc('\n', to);
}

// Returns 2 so callers can end with return usage().
int usage() {
    print(stderr, QStringLiteral("usage: kestrane-verify --key PUBLIC-KEY.pem CERTIFICATE.json..."));
    print(stderr, QStringLiteral("The public key is DISPOSAL.PUB in the site's system base "
                                 "folder; each certificate's signature is the .sig file beside "
                                 "it."));
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString keyPath;
    QStringList files;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // A --key with nothing after it falls to the startsWith('-') branch and prints usage; a
        // later --key replaces an earlier one.
        if (args[i] == QLatin1String("--key") && i + 1 < args.size())
            keyPath = args[++i];
        else if (args[i] == QLatin1String("--help") || args[i] == QLatin1String("-h"))
            return usage();
        else if (args[i].startsWith(u'-'))
            return usage();
        else
            files << args[i];
    }
    if (keyPath.isEmpty() || files.isEmpty()) return usage();
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        print(stderr, QStringLiteral("kestrane-verify: %1 cannot be read").arg(keyPath));
        return 2;
    }
    // Reads at most 64 KiB of the key file.
    const QByteArray key = keyFile.read(64 * 1024);
    const QString fingerprint = kes::evidence::publicKeyFingerprint(key);
    // An empty fingerprint is reported as a file that is not an Ed25519 public key, with exit
    // status 2, before any certificate is checked.
    if (fingerprint.isEmpty()) {
        print(stderr, QStringLiteral("kestrane-verify: %1 is not an Ed25519 public key").arg(keyPath));
        return 2;
    }
    print(stdout, QStringLiteral("Key %1 (SHA-256 %2)").arg(keyPath, fingerprint));
    bool all = true;
    // Every file is checked even after one fails, each preceded by a blank line.
    for (const QString& file : files) {
        const kes::evidence::Checked c = kes::evidence::checkSignedRecord(file, key);
        print(stdout, QString());
        // A failure clears all, so the exit status becomes 1 while the remaining files are still
        // printed.
        if (!c.ok) {
            all = false;
            print(stdout, QStringLiteral("%1: NOT VALID: %2").arg(file, c.reason));
            continue;
        }
        print(stdout, QStringLiteral("%1: valid signature; %2")
                          .arg(file, kes::evidence::recordTitle(c.record)));
        for (const QString& line : kes::evidence::recordLines(c.record))
            print(stdout, QStringLiteral("  ") + line);
    }
    return all ? 0 : 1;
}
