/*
 * Signs and checks bytes with an Ed25519 key pair kept as PEM text, and makes or loads that pair
 * in a folder. Each public function parses its PEM anew through the local readers, which turn any
 * key that is not Ed25519 into null. ensureSigningKey writes a new pair private half first, then
 * reads both back and compares their fingerprints: the SHA-256 of the public key's DER form, in
 * hex.
 */
#include "evidence/signing.h"

#include "evidence/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

namespace kes::evidence {
namespace {

// Lets unique_ptr free OpenSSL objects with their own free functions, so each early return below
// releases what was made.
template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Copies the memory BIO's content into a QByteArray, so the result outlives the BIO.
QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return QByteArray(data, qsizetype(n));
}

// A read-only BIO over the array's bytes; the array must outlive it.
Bio readBio(const QByteArray& bytes) {
    return Bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

PKey readPrivate(const QByteArray& pem) {
    Bio bio = readBio(pem);
    if (!bio) return nullptr;
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
    return key;
}

PKey readPublic(const QByteArray& pem) {
    Bio bio = readBio(pem);
    if (!bio) return nullptr;
    PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // Falls back to a private key's PEM, whose public half then serves, so fingerprints and checks
    // accept either file.
    if (!key) key = readPrivate(pem);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
    return key;
}

QByteArray publicDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    if (n <= 0) return {};
    QByteArray out(reinterpret_cast<const char*>(der), n);
    OPENSSL_free(der);
    return out;
}

QString fingerprintOf(EVP_PKEY* key) {
    const QByteArray der = publicDer(key);
    if (der.isEmpty()) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(der.constData()), size_t(der.size()), digest);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toHex());
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    // Reads at most the first 64 KiB of the file; an unreadable file gives an empty array, which
    // the key readers then reject.
    return f.read(64 * 1024);
}

std::optional<SigningKey> fail(QString* error, const QString& why) {
    if (error) *error = why;
    return std::nullopt;
}

} // namespace

QString publicKeyFingerprint(const QByteArray& pem) {
    PKey key = readPublic(pem);
    return key ? fingerprintOf(key.get()) : QString();
}

QByteArray sign(const QByteArray& privatePem, const QByteArray& bytes) {
    PKey key = readPrivate(privatePem);
    MdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 signs the message itself, so no digest is named and the one-shot EVP_DigestSign is
    // used instead of update calls.
    if (!key || !ctx ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
            1)
        return {};
    // Any returned length other than 64 counts as a failure and gives an empty array.
    QByteArray signature(64, '\0');
    size_t n = size_t(signature.size());
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &n,
                       reinterpret_cast<const unsigned char*>(bytes.constData()),
                       size_t(bytes.size())) != 1 ||
        n != 64)
        return {};
    return signature;
}

bool verify(const QByteArray& publicPem, const QByteArray& bytes, const QByteArray& signature) {
    PKey key = readPublic(publicPem);
    MdCtx ctx(EVP_MD_CTX_new());
    // A signature of any length but 64 is refused before the key is used.
    if (!key || !ctx || signature.size() != 64 ||
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                nullptr) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()),
                            reinterpret_cast<const unsigned char*>(bytes.constData()),
                            size_t(bytes.size())) == 1;
}

std::optional<SigningKey> ensureSigningKey(const QString& folder, QString* error) {
    const QString keyPath = QDir(folder).filePath(QLatin1String(kSigningKeyFile));
    const QString pubPath = QDir(folder).filePath(QLatin1String(kPublicKeyFile));
    const bool haveKey = QFileInfo::exists(keyPath), havePub = QFileInfo::exists(pubPath);
    // Only a folder with neither file gets a new pair; one file alone is refused below rather than
    // completed.
    if (!haveKey && !havePub) {
        if (!QDir().mkpath(folder))
            return fail(error, QStringLiteral("The folder %1 cannot be made").arg(folder));
        PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        Bio keyBio(BIO_new(BIO_s_mem()));
        Bio pubBio(BIO_new(BIO_s_mem()));
        if (!key || !keyBio || !pubBio ||
            PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr) != 1 ||
            PEM_write_bio_PUBKEY(pubBio.get(), key.get()) != 1)
            return fail(error, QStringLiteral("No signing key could be made"));
        // The private half first: a folder with only the public half would refuse to sign.
        if (!writeNewFile(keyPath, bioBytes(keyBio.get()), 0600) ||
            !writeNewFile(pubPath, bioBytes(pubBio.get()), 0644)) {
            // When writing failed and no public half exists, the private half is removed, so a
            // later call does not find half a pair; if both files then exist, the pair on disk is
            // read as if this call had made it.
            if (!QFileInfo::exists(pubPath)) QFile::remove(keyPath);
            // Another engine may have made the pair meanwhile: read what is there.
            if (!QFileInfo::exists(keyPath) || !QFileInfo::exists(pubPath))
                return fail(error, QStringLiteral("The signing key cannot be written to %1")
                                       .arg(folder));
        }
    } else if (!haveKey || !havePub) {
        return fail(error, QStringLiteral("%1 is missing beside %2: the signing key is not "
                                          "replaced")
                               .arg(QLatin1String(haveKey ? kPublicKeyFile : kSigningKeyFile),
                                    QLatin1String(haveKey ? kSigningKeyFile : kPublicKeyFile)));
    }
    // Both halves are read back from disk even when just written, so the checks below apply
    // equally to a new pair and an old one.
    SigningKey k{readAll(keyPath), readAll(pubPath), {}};
    PKey priv = readPrivate(k.privatePem);
    PKey pub = readPublic(k.publicPem);
    if (!priv || !pub)
        return fail(error, QStringLiteral("%1 or %2 is not an Ed25519 key")
                               .arg(QLatin1String(kSigningKeyFile), QLatin1String(kPublicKeyFile)));
    k.fingerprint = fingerprintOf(pub.get());
    // The private key's own public half must give the same fingerprint as the public file, else
    // signatures would not check against the published key.
    if (k.fingerprint.isEmpty() || fingerprintOf(priv.get()) != k.fingerprint)
        return fail(error, QStringLiteral("%1 and %2 do not belong together")
                               .arg(QLatin1String(kSigningKeyFile), QLatin1String(kPublicKeyFile)));
    return k;
}

} // namespace kes::evidence
