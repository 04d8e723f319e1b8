/*
 * Runs a TLS job server on its own thread that admits agent connections, checks the one-time token
 * in each HELLO, and then streams a clone image, receives a capture chunk by chunk, or takes a
 * scanned PC's registration. JobService is the front for other threads: opening sessions and
 * issuing tokens only lock the JobServer mutex, while anything that touches sockets is a blocking
 * queued call onto the service thread. Connections without an accepted HELLO are strangers,
 * bounded per address and in total, and the oldest are evicted first. The usual order is open a
 * session, issue a token for its address, let the agent's HELLO consume the token and the pending
 * entry, then finish to send DONE or close to cut the job. Job threads learn of progress, results
 * and losses through AgentSession fields guarded by its mutex, woken by its changed condition.
 */
#include "localengine/live/jobservice.h"

#include "localengine/live/socketlistener.h"

#include "imaging/cloneimage.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <openssl/rand.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <set>

namespace kes {

// The wire name sent as the JOB frame's "type"; a value outside the four cases falls back to
// "install".
const char* agentJobTypeName(AgentJobType type) {
    switch (type) {
    case AgentJobType::Clone:
        return "clone";
    case AgentJobType::Capture:
        return "capture";
    case AgentJobType::Dispose:
        return "dispose";
    case AgentJobType::Install:
        return "install";
    }
    return "install";
}

namespace {

namespace Frame {
// Each frame's type byte, which follows the four-byte big-endian length.
constexpr std::uint8_t Hello = 0x01, Job = 0x02, Progress = 0x03, Result = 0x04, Refused = 0x05,
                       Done = 0x06, Prompt = 0x07, Register = 0x08, ImageData = 0x10,
                       ImageEnd = 0x11, CaptureBegin = 0x20, Chunk = 0x21, CaptureEnd = 0x22;
}
// The largest length field accepted once a session is attached; readFrames breaks the connection
// on anything larger.
constexpr quint32 kMaxFrame = 64u * 1024 * 1024 + 4096;
// Before HELLO has been accepted nobody is known: a stranger's frame stays small.
constexpr quint32 kMaxHelloFrame = 64u * 1024;
// A clone image is read and sent in ImageData frames of at most 4 MiB each.
constexpr qint64 kImageBlock = 4 * 1024 * 1024;
// The image is read ahead of the socket by at most this much.
constexpr qint64 kWriteAhead = 8 * 1024 * 1024;
// A CHUNK payload starts with an 8-byte little-endian index, a 1-byte kind, a 4-byte little-endian
// size and a 32-byte SHA-256, which is 45 bytes; the stored bytes follow.
constexpr int kChunkHeader = 8 + 1 + 4 + 32;

// The length counts the type byte as well as the payload, so an empty payload gives length 1 and
// five bytes on the wire.
QByteArray frame(std::uint8_t type, const QByteArray& payload) {
    QByteArray out;
    out.reserve(5 + payload.size());
    const quint32 length = quint32(payload.size() + 1);
    char head[5];
    qToBigEndian(length, head);
    head[4] = char(type);
    out.append(head, 5);
    out.append(payload);
    return out;
}

// The same five-byte header alone, so a large block can be written after it without being copied
// into a frame.
QByteArray frameHeader(std::uint8_t type, qsizetype payloadSize) {
    char head[5];
    qToBigEndian(quint32(payloadSize + 1), head);
    head[4] = char(type);
    return QByteArray(head, 5);
}

QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Tokens are looked up by this digest: the token maps are keyed by it, not by the token text.
QByteArray tokenDigest(const QString& token) {
    return QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha256);
}

QString addressKey(const HardwareAddress& a) {
    return hardwareAddressText(a);
}

// A whole number from JSON, 0 to 2^53.
bool wholeNumber(const QJsonValue& v, qint64& out) {
    // Rejects non-numbers, infinities, NaN, negatives, fractions and values above 2^53, beyond
    // which a double no longer holds every integer; 4.5 and 1e16 both fail, and out is written
    // only on success.
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d < 0 || d > 9007199254740992.0 || d != std::floor(d)) return false;
    out = qint64(d);
    return true;
}

} // namespace

// ---- The part on the service's thread -----------------------------------------------------

class JobServer : public QObject {
public:
    // A token issued for one address; a job token points weakly at its session, so a session freed
    // elsewhere leaves the entry dangling instead of keeping it alive.
    struct TokenEntry {
        HardwareAddress address{};
        std::weak_ptr<AgentSession> session;
        bool used = false;
        bool registration = false; // a scanned PC's, for its registration
    };

    explicit JobServer() = default;
    ~JobServer() override {
        // The connections go first, while the lists they leave are still there.
        const QObjectList children = this->children();
        // Each AgentConnection is a child of its socket, and each socket a child of this server;
        // deleting a socket deletes its connection, whose destructor calls known() on the
        // strangers list.
        for (QObject* child : children)
            delete child;
    }

    // Shared with the other threads.
    mutable std::mutex mutex;
    // Entries go when a HELLO consumes them, when closeSession finds their session gone or closed,
    // when registrations close, or when a newer registration token replaces one for the same
    // address.
    std::map<QByteArray, TokenEntry> tokens;                // by SHA-256
    // At most one session per address; open replaces an earlier entry for the address, and an
    // accepted HELLO removes it.
    std::map<QString, std::weak_ptr<AgentSession>> pending; // by address text
    // Consumed digests, checked first in hello so a replayed token is refused as "token already
    // used" rather than unknown.
    std::set<QByteArray> usedTokens;                        // by SHA-256
    // Refused and broken connections without a session, read through JobService::refusals.
    int refusals = 0;
    // Registrations of scanned PCs: open while a scan runs.
    bool registrationOpen = false;
    QJsonObject registrationPrompt;
    QString registrationRestart = QStringLiteral("restart");
    std::vector<TakenRegistration> registrations; // taken, not yet collected
    // Copied under the mutex at each admit and when each connection starts its deadline, so new
    // bounds reach the next connection.
    StrangerLimits limits;
    // A copy of strangers.size() kept under the mutex so other threads can read it without
    // touching the thread-only list.
    int strangerCount = 0;
    int strangersDropped = 0;

    // Thread-only.
    // Takes every TCP connection at once and hands it to the job server, which does the TLS
    // handshake itself: so connections still shaking hands count against the server's bounds,
    // and never stall the listener.
    SocketListener* server = nullptr;
    // Built by listen and applied to every incoming socket.
    QSslConfiguration tls;
    // The socket of each session whose JOB was sent; sendDone and closeSession remove the entry,
    // and the QPointer turns null if the socket is deleted first.
    std::map<AgentSession*, QPointer<QSslSocket>> sockets;
    // QPointer so an entry whose connection has already been deleted is passed over on eviction.
    struct Stranger {
        QPointer<QObject> connection;
        QHostAddress address;
    };
    std::list<Stranger> strangers; // oldest first

    quint16 listen(const QByteArray& certPem, const QByteArray& keyPem, quint16 port,
                   QString* error);
    void incoming(qintptr descriptor);
    // A new connection joins the strangers, making room first when a bound is reached.
    void admit(QObject* connection, const QHostAddress& address);
    // A connection is no stranger any more: its HELLO was accepted, or it is gone.
    void known(QObject* connection);
    void closeSession(const std::shared_ptr<AgentSession>& session);
    void sendDone(const std::shared_ptr<AgentSession>& session);

private:
    void evict(std::list<Stranger>::iterator it);
    void countStrangers();
};

namespace {

// One agent's connection, owned by its socket.
class AgentConnection : public QObject {
public:
    // Parented to the socket, so it dies with it. It joins the strangers before anything else,
    // which may evict older ones, then starts the HELLO deadline and only then the handshake, so
    // handshake errors reach the handlers connected here.
    AgentConnection(JobServer& server, QSslSocket* socket)
        : QObject(socket), server_(server), socket_(socket) {
        server_.admit(this, socket->peerAddress());
        connect(socket, &QIODevice::readyRead, this, [this] { readFrames(); });
        // Streaming is driven by write progress: each drain of the socket's buffers lets pump
        // queue more blocks.
        connect(socket, &QIODevice::bytesWritten, this, [this] { pump(); });
        // The plain socket under TLS drains after the encrypting layer has handed it all.
        connect(socket, &QSslSocket::encryptedBytesWritten, this, [this] { pump(); });
        connect(socket, &QAbstractSocket::disconnected, this, [this] { lost(); });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this] {
            // An error with the connection already down is handled as a lost connection.
            if (socket_->state() != QAbstractSocket::ConnectedState) return lost();
            // A handshake that fails leaves the TCP connection up: a stranger is cut off.
            if (!socket_->isEncrypted() && !session_) {
                {
                    std::lock_guard lock(server_.mutex);
                    ++server_.refusals;
                }
                drop();
            }
        });
        // From the TCP connection to an accepted HELLO, the TLS handshake included.
        helloTimer_.setSingleShot(true);
        // A connection that reached a session is left alone; a stranger, or a registering agent
        // whose REGISTER deadline ran out, is cut off and counted as dropped.
        connect(&helloTimer_, &QTimer::timeout, this, [this] {
            if (session_) return;
            {
                std::lock_guard lock(server_.mutex);
                ++server_.strangersDropped;
            }
            drop();
        });
        // Read under the lock because setStrangerLimits may change the limits from another thread.
        std::chrono::milliseconds deadline;
        {
            std::lock_guard lock(server_.mutex);
            deadline = server_.limits.deadline;
        }
        helloTimer_.start(deadline);
        socket->startServerEncryption();
    }
    // Covers sockets deleted without drop or lost, such as at server destruction; known() does
    // nothing when the connection is no stranger.
    ~AgentConnection() override { server_.known(this); }

    // Closes the connection without a word.
    void drop() {
        // ended_ makes drop run once; abort discards anything still queued, unlike refuse, which
        // lets its REFUSED frame drain.
        if (ended_) return;
        ended_ = true;
        server_.known(this);
        socket_->abort();
        socket_->deleteLater();
    }

private:
    // ended_ stops readFrames from handling more frames; disconnectFromHost closes only once the
    // REFUSED frame is written, and the later disconnected signal then runs lost().
    void refuse(const char* text) {
        {
            std::lock_guard lock(server_.mutex);
            ++server_.refusals;
        }
        QJsonObject o;
        o.insert(QStringLiteral("error"), QLatin1String(text));
        ended_ = true;
        socket_->write(frame(Frame::Refused, json(o)));
        socket_->disconnectFromHost();
    }

    // The connection broke (or was broken): a job that has not sent its RESULT fails.
    void lost(const QString& why = QStringLiteral("The agent's connection was lost")) {
        if (session_) {
            {
                std::lock_guard lock(session_->mutex);
                if (session_->phase == AgentSession::Phase::Working) {
                    session_->phase = AgentSession::Phase::Lost;
                    session_->lostReason = why;
                }
            }
            session_->changed.notify_all();
            dropCapture();
        }
        server_.known(this);
        if (!ended_) {
            ended_ = true;
            socket_->abort();
        }
        socket_->deleteLater();
    }

    // Refusals count only connections without a session; a session's agent instead gets the reason
    // recorded as the session's lost reason.
    void broken(const QString& why) {
        if (!session_) {
            std::lock_guard lock(server_.mutex);
            ++server_.refusals;
        }
        lost(QStringLiteral("The agent broke the protocol: ") + why);
    }

    // Bytes gather in in_ until a whole frame is there: a length of 5 needs 9 bytes. Until a
    // session is attached the limit is 64 KiB, registering agents included. ended_ is checked on
    // every pass because handling a frame may end the connection.
    void readFrames() {
        if (ended_) return;
        in_.append(socket_->readAll());
        for (;;) {
            if (ended_) return;
            if (in_.size() < 4) return;
            const quint32 length = qFromBigEndian<quint32>(in_.constData());
            const quint32 limit = session_ ? kMaxFrame : kMaxHelloFrame;
            if (length < 1 || length > limit) return broken(QStringLiteral("frame length"));
            if (quint64(in_.size()) < 4ull + length) return;
            const std::uint8_t type = std::uint8_t(in_[4]);
            const QByteArray payload = in_.mid(5, qsizetype(length) - 1);
            in_.remove(0, qsizetype(length) + 4);
            handle(type, payload);
        }
    }

    // Every frame from an attached agent stamps lastHeard, the time its silence is measured from.
    void touch() {
        std::lock_guard lock(session_->mutex);
        session_->lastHeard = std::chrono::steady_clock::now();
    }

    // Three states: a registering agent may only send PROGRESS, which is ignored, or REGISTER; an
    // agent without a session may only send HELLO; an attached agent may send work frames.
    // Anything else breaks the connection.
    void handle(std::uint8_t type, const QByteArray& payload) {
        if (registering_) {
            // The agent says it is alive while its prompt screen waits.
            if (type == Frame::Progress) return;
            if (type != Frame::Register) return broken(QStringLiteral("no REGISTER"));
            return takeRegistration(payload);
        }
        if (!session_) {
            if (type != Frame::Hello) return broken(QStringLiteral("no HELLO"));
            return hello(payload);
        }
        touch();
        switch (type) {
        case Frame::Progress:
            return progress(payload);
        case Frame::Result:
            return result(payload);
        case Frame::CaptureBegin:
            return captureBegin(payload);
        case Frame::Chunk:
            return chunk(payload);
        case Frame::CaptureEnd:
            return captureEnd(payload);
        default:
            return broken(QStringLiteral("unexpected frame %1").arg(type));
        }
    }

    // Invalid JSON and any JSON that is not an object both give nullopt.
    static std::optional<QJsonObject> object(const QByteArray& payload) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
        return doc.object();
    }

    // Protocol 1 and a MAC of exactly twelve characters that parses are required, and one disk
    // with a size that is not a whole number breaks the whole HELLO. The token is then judged
    // under the server lock.
    void hello(const QByteArray& payload) {
        const auto o = object(payload);
        if (!o) return broken(QStringLiteral("HELLO is not a JSON object"));
        const QString macText = o->value(QStringLiteral("mac")).toString();
        const auto address = parseHardwareAddress(macText);
        const QString token = o->value(QStringLiteral("token")).toString();
        if (o->value(QStringLiteral("protocol")).toInt() != 1 || !address || macText.size() != 12)
            return broken(QStringLiteral("HELLO"));
        std::vector<AgentDisk> disks;
        for (const QJsonValue& v : o->value(QStringLiteral("disks")).toArray()) {
            const QJsonObject d = v.toObject();
            AgentDisk disk;
            disk.device = d.value(QStringLiteral("device")).toString();
            disk.model = d.value(QStringLiteral("model")).toString();
            disk.serial = d.value(QStringLiteral("serial")).toString();
            if (!wholeNumber(d.value(QStringLiteral("size")), disk.size))
                return broken(QStringLiteral("disk size"));
            disks.push_back(std::move(disk));
        }

        const bool registering = o->value(QStringLiteral("mode")).toString() ==
                                 QLatin1String("register");
        std::shared_ptr<AgentSession> session;
        const char* refusal = nullptr;
        QJsonObject prompt;
        {
            std::lock_guard lock(server_.mutex);
            // Checked in order: a used token first, then the 64-character length newToken
            // produces, then whether the token exists and is of the kind asked for; a registration
            // token sent in job mode, or the reverse, counts as unknown.
            const QByteArray digest = tokenDigest(token);
            auto it = server_.tokens.find(digest);
            if (server_.usedTokens.count(digest))
                refusal = "token already used";
            else if (token.size() != 64 || it == server_.tokens.end() ||
                     it->second.registration != registering)
                refusal = "unknown token";
            else if (it->second.address != *address)
                refusal = "token issued for another address";
            else if (registering) {
                // A registration token is consumed before registrationOpen is checked, so one
                // refused because the scan stopped cannot be tried again.
                server_.tokens.erase(it);
                server_.usedTokens.insert(digest);
                if (!server_.registrationOpen)
                    refusal = "The scan was stopped: this PC was not entered.";
                prompt = server_.registrationPrompt;
            } else {
                // Consumed, whatever happens next.
                session = it->second.session.lock();
                server_.tokens.erase(it);
                server_.usedTokens.insert(digest);
                auto p = server_.pending.find(addressKey(*address));
                const bool isPending =
                    session && p != server_.pending.end() && p->second.lock() == session;
                if (isPending) {
                    std::lock_guard sessionLock(session->mutex);
                    if (session->phase != AgentSession::Phase::Pending) session.reset();
                } else
                    session.reset();
                if (!session)
                    refusal = "no pending job";
                else
                    server_.pending.erase(p);
            }
        }
        // refuse takes the server mutex itself, so it runs only after the lock above is released.
        if (refusal) return refuse(refusal);
        if (registering) return startRegistration(*address, prompt);
        attach(session, std::move(disks));
    }

    // A scanned PC's agent: it gets the prompt screen's texts, and its REGISTER is awaited
    // for the prompt's time-out and ten minutes more.
    void startRegistration(const HardwareAddress& address, const QJsonObject& prompt) {
        // registering_ routes the next frames to takeRegistration, and leaving the strangers keeps
        // a long prompt from counting against the bounds. The deadline is the prompt's time-out
        // plus 600 s: 30 s gives 630 s, and a missing or negative time-out gives 600 s.
        registering_ = true;
        registrationAddress_ = address;
        server_.known(this);
        const int seconds = prompt.value(QStringLiteral("timeoutSeconds")).toInt(0);
        helloTimer_.start(std::chrono::seconds(std::max(0, seconds) + 600));
        socket_->write(frame(Frame::Prompt, json(prompt)));
    }

    // Only one REGISTER is taken; every outcome ends the connection. A registration is stored only
    // while the scan is open, and the DONE carries the restart choice set by openRegistration.
    void takeRegistration(const QByteArray& payload) {
        registering_ = false;
        helloTimer_.stop();
        auto o = object(payload);
        if (!o) return refuse("The registration is not a JSON object.");
        const auto taken = registrationFrom(*o, registrationAddress_, QDate::currentDate());
        if (!taken) return refuse("The registration holds a value out of range: this PC was not "
                                  "entered.");
        QString restart;
        bool open = false;
        {
            std::lock_guard lock(server_.mutex);
            open = server_.registrationOpen;
            if (open) {
                server_.registrations.push_back(*taken);
                restart = server_.registrationRestart;
            }
        }
        if (!open) return refuse("The scan was stopped: this PC was not entered.");
        QJsonObject done;
        done.insert(QStringLiteral("restart"), restart);
        ended_ = true;
        socket_->write(frame(Frame::Done, json(done)));
        socket_->disconnectFromHost();
    }

    // A clone of a 20 GB source needs a disk of at least 20 GB; other jobs accept any disk whose
    // size is at least 1. The first fitting disk in the agent's order wins, even when a larger one
    // follows.
    void attach(const std::shared_ptr<AgentSession>& session, std::vector<AgentDisk> disks) {
        const AgentJob& job = session->job;
        // The disk the job is for: the first of the agent's disks that can hold it.
        const qint64 needed = job.type == AgentJobType::Clone ? job.imageSourceSize : 1;
        std::optional<AgentDisk> chosen;
        for (const AgentDisk& d : disks)
            if (d.size >= needed) {
                chosen = d;
                break;
            }
        // Set even when no disk fits; the later disconnect then finds the phase already Lost and
        // keeps the reason given here.
        session_ = session;
        server_.known(this);
        // Only a connection with work is the session's to cut: a REFUSED on its way out is
        // left to drain.
        if (chosen) server_.sockets[session.get()] = socket_;
        helloTimer_.stop();
        {
            std::lock_guard lock(session->mutex);
            session->disks = std::move(disks);
            session->lastHeard = std::chrono::steady_clock::now();
            if (chosen) {
                session->disk = *chosen;
                // The job's start time is stamped only for an accepted job.
                session->started = QDateTime::currentDateTimeUtc();
                session->accepted = true;
                session->phase = AgentSession::Phase::Working;
            } else {
                session->phase = AgentSession::Phase::Lost;
                session->lostReason = job.type == AgentJobType::Clone
                                          ? QStringLiteral("No disk of the system can hold the "
                                                           "image")
                                          : QStringLiteral("The system reported no disk");
            }
        }
        session->changed.notify_all();
        if (!chosen) {
            ended_ = true;
            QJsonObject o;
            o.insert(QStringLiteral("error"), QStringLiteral("no suitable disk"));
            socket_->write(frame(Frame::Refused, json(o)));
            socket_->disconnectFromHost();
            return;
        }
        // The JOB frame: disk, restart, env, script and step actions for every job, plus the
        // pattern for a dispose, the image for a clone and the capture settings for a capture.
        QJsonObject o;
        o.insert(QStringLiteral("type"), QLatin1String(agentJobTypeName(job.type)));
        QJsonObject disk;
        disk.insert(QStringLiteral("serial"), chosen->serial);
        // Sizes travel as JSON numbers, exact up to 2^53, the same range wholeNumber accepts from
        // the agent.
        disk.insert(QStringLiteral("size"), double(chosen->size));
        o.insert(QStringLiteral("disk"), disk);
        o.insert(QStringLiteral("restart"), job.restart);
        o.insert(QStringLiteral("env"), job.env);
        o.insert(QStringLiteral("script"), job.script);
        if (job.type == AgentJobType::Dispose) o.insert(QStringLiteral("pattern"), job.pattern);
        if (job.type == AgentJobType::Clone) {
            QJsonObject image;
            image.insert(QStringLiteral("name"), job.imageName);
            image.insert(QStringLiteral("fileSize"), double(job.imageFileSize));
            image.insert(QStringLiteral("sourceSize"), double(job.imageSourceSize));
            o.insert(QStringLiteral("image"), image);
        }
        if (job.type == AgentJobType::Capture) {
            QJsonObject capture;
            capture.insert(QStringLiteral("name"), job.imageName);
            capture.insert(QStringLiteral("chunkSize"), double(job.chunkSize));
            capture.insert(QStringLiteral("level"), job.level);
            o.insert(QStringLiteral("capture"), capture);
        }
        // Skip entries come first, then fail entries, each as a name and an action.
        QJsonArray steps;
        for (const QString& s : job.skipSteps)
            steps.append(QJsonObject{{QStringLiteral("name"), s},
                                     {QStringLiteral("action"), QStringLiteral("skip")}});
        for (const QString& s : job.failSteps)
            steps.append(QJsonObject{{QStringLiteral("name"), s},
                                     {QStringLiteral("action"), QStringLiteral("fail")}});
        o.insert(QStringLiteral("steps"), steps);
        socket_->write(frame(Frame::Job, json(o)));
        // The image is opened after the JOB frame is written; an unreadable file marks the working
        // session lost and aborts the connection.
        if (job.type == AgentJobType::Clone) {
            image_.setFileName(job.imagePath);
            if (!image_.open(QIODevice::ReadOnly)) {
                lost(QStringLiteral("The image file cannot be read"));
                return;
            }
            streaming_ = true;
            pump();
        }
    }

    // Sends the next blocks of the image while the socket's buffer is low.
    void pump() {
        // Blocks of 4 MiB are queued while less than 8 MiB waits: with 7 MiB queued one more block
        // goes in, giving 11 MiB, and the loop stops. At the end of the file an empty ImageEnd
        // frame follows. bytesMoved counts bytes queued, not bytes the agent has received.
        if (!streaming_ || ended_) return;
        // Counted on both layers: QSslSocket::bytesToWrite() leaves out what it has encrypted
        // already and handed to the TCP socket, which would let a stalled agent's queue grow
        // by the whole image.
        while (socket_->bytesToWrite() + socket_->encryptedBytesToWrite() < kWriteAhead) {
            const QByteArray block = image_.read(kImageBlock);
            if (block.isEmpty()) {
                streaming_ = false;
                image_.close();
                socket_->write(frame(Frame::ImageEnd, {}));
                return;
            }
            // Header and block written apart: the block is not copied into a frame first.
            socket_->write(frameHeader(Frame::ImageData, block.size()));
            socket_->write(block);
            std::lock_guard lock(session_->mutex);
            session_->bytesMoved += block.size();
        }
    }

    // The step text is cut to 60 characters; done and total keep their initial values when missing
    // or invalid, and pass and passes become 0 when absent.
    void progress(const QByteArray& payload) {
        const auto o = object(payload);
        if (!o) return broken(QStringLiteral("PROGRESS"));
        AgentProgress p;
        p.step = o->value(QStringLiteral("step")).toString().left(60);
        wholeNumber(o->value(QStringLiteral("done")), p.done);
        wholeNumber(o->value(QStringLiteral("total")), p.total);
        p.pass = o->value(QStringLiteral("pass")).toInt();
        p.passes = o->value(QStringLiteral("passes")).toInt();
        {
            std::lock_guard lock(session_->mutex);
            session_->progress = p;
        }
        session_->changed.notify_all();
    }

    // A capture reported ok without a finished file is turned into a failure, with the capture's
    // own error when there is one. Any failure drops the capture file; only an ok result with a
    // finished file hands its path to the session.
    void result(const QByteArray& payload) {
        const auto o = object(payload);
        if (!o) return broken(QStringLiteral("RESULT"));
        QJsonObject r = *o;
        if (session_->job.type == AgentJobType::Capture && r.value(QStringLiteral("ok")).toBool() &&
            !captureDone_) {
            // Success without every chunk stored is no success.
            r.insert(QStringLiteral("ok"), false);
            r.insert(QStringLiteral("error"), captureError_.isEmpty()
                                                  ? QStringLiteral("The capture did not finish")
                                                  : captureError_);
        }
        if (!r.value(QStringLiteral("ok")).toBool()) dropCapture();
        {
            std::lock_guard lock(session_->mutex);
            session_->result = r;
            session_->phase = AgentSession::Phase::Resulted;
            if (captureDone_ && r.value(QStringLiteral("ok")).toBool())
                session_->capturePath = capturePath_;
        }
        session_->changed.notify_all();
    }

    // Accepted only for a capture job with no writer yet, whole-number sizes and a chunk size
    // inside the image code's bounds. The file goes to the job's capture folder as its image name
    // plus ".PQI.partial", and any older file of that name is removed first. The compression level
    // is at least 1.
    void captureBegin(const QByteArray& payload) {
        const auto o = object(payload);
        qint64 size = 0, chunkSize = 0;
        if (!o || session_->job.type != AgentJobType::Capture || writer_ ||
            !wholeNumber(o->value(QStringLiteral("sourceSize")), size) ||
            !wholeNumber(o->value(QStringLiteral("chunkSize")), chunkSize) ||
            chunkSize > imaging::kMaxChunkSize || chunkSize < imaging::kMinChunkSize)
            return broken(QStringLiteral("CAPTURE_BEGIN"));
        capturePath_ = QDir(session_->job.captureFolder)
                           .filePath(session_->job.imageName + QStringLiteral(".PQI.partial"));
        QFile::remove(capturePath_);
        writer_ = std::make_unique<imaging::ImageWriter>();
        imaging::WriterOptions options;
        options.chunkSize = std::uint32_t(chunkSize);
        options.compressionLevel = std::max(1, session_->job.level);
        const auto status =
            writer_->create(QFile::encodeName(capturePath_).toStdString(), quint64(size), options);
        if (!status) {
            captureError_ = QString::fromStdString(status.message);
            writer_.reset();
            return lost(QStringLiteral("The capture cannot be written: ") + captureError_);
        }
        chunkSize_ = std::uint32_t(chunkSize);
        nextChunk_ = 0;
    }

    // The index must be exactly the next one expected, the size from 1 to the announced chunk
    // size, and the kind 0, 1 or 2; breaking any of these breaks the connection, while a chunk the
    // writer rejects only fails the capture.
    void chunk(const QByteArray& payload) {
        if (!writer_ || payload.size() < kChunkHeader) return broken(QStringLiteral("CHUNK"));
        const auto* p = reinterpret_cast<const std::uint8_t*>(payload.constData());
        const quint64 index = qFromLittleEndian<quint64>(p);
        const std::uint8_t kind = p[8];
        const quint32 size = qFromLittleEndian<quint32>(p + 9);
        const std::uint8_t* hash = p + 13;
        const std::uint8_t* stored = p + kChunkHeader;
        const std::size_t storedSize = std::size_t(payload.size() - kChunkHeader);
        if (index != nextChunk_ || size > chunkSize_ || size == 0)
            return broken(QStringLiteral("chunk %1 out of order").arg(index));
        if (kind > 2) return broken(QStringLiteral("chunk kind"));
        imaging::Sha256 digest;
        std::memcpy(digest.data(), hash, digest.size());
        // The image code checks the chunk (size, decompression, hash) before it stores it.
        const auto status =
            writer_->writeStoredChunk(imaging::ChunkKind(kind), size, digest, {stored, storedSize});
        if (!status) return captureFailed(QString::fromStdString(status.message));
        ++nextChunk_;
        std::lock_guard lock(session_->mutex);
        // Counts the whole payload, header included.
        session_->bytesMoved += payload.size();
    }

    // The announced count must match what was stored: ten chunks stored against a CAPTURE_END of
    // 12 fails with "ended after 10 of 12 chunks". Only a finished writer sets captureDone_, and
    // the file stays at its partial path until a RESULT hands it on.
    void captureEnd(const QByteArray& payload) {
        const auto o = object(payload);
        qint64 chunks = 0;
        if (!o || !writer_ || !wholeNumber(o->value(QStringLiteral("chunks")), chunks))
            return broken(QStringLiteral("CAPTURE_END"));
        if (quint64(chunks) != nextChunk_)
            return captureFailed(QStringLiteral("The capture ended after %1 of %2 chunks")
                                     .arg(nextChunk_)
                                     .arg(chunks));
        const auto status = writer_->finish();
        if (!status) return captureFailed(QString::fromStdString(status.message));
        writer_.reset();
        captureDone_ = true;
    }

    // A capture that cannot be stored: its file goes; the agent's RESULT will be turned
    // into a failure with this reason.
    void captureFailed(const QString& why) {
        captureError_ = why;
        dropCapture();
    }

    // A finished file is removed only if the session has not taken its path; a taken file is left
    // to closeSession or whoever holds the session.
    void dropCapture() {
        writer_.reset(); // an unfinished writer removes its file
        if (!capturePath_.isEmpty() && captureDone_) {
            bool taken = false;
            {
                std::lock_guard lock(session_->mutex);
                taken = session_->capturePath == capturePath_;
            }
            if (!taken) QFile::remove(capturePath_);
        }
        captureDone_ = false;
    }

    // While set, frames are handled as the registration exchange.
    bool registering_ = false;
    HardwareAddress registrationAddress_{};
    JobServer& server_;
    QSslSocket* socket_;
    QTimer helloTimer_;
    QByteArray in_;
    // Once set, no frame is handled any more and lost does not abort again.
    bool ended_ = false;
    std::shared_ptr<AgentSession> session_;
    QFile image_;
    bool streaming_ = false;
    std::unique_ptr<imaging::ImageWriter> writer_;
    QString capturePath_;
    QString captureError_;
    bool captureDone_ = false;
    std::uint32_t chunkSize_ = 0;
    // The index the next CHUNK must carry; it also counts the chunks stored so far.
    quint64 nextChunk_ = 0;
};

} // namespace

// Listening already returns the current port whatever the arguments. The key is read as an
// elliptic-curve key, then as RSA; TLS 1.3 or later is required. The second callback frees a
// descriptor when the listener runs out, returning false when no stranger is left to evict.
// Failure returns 0 with a reason in error.
quint16 JobServer::listen(const QByteArray& certPem, const QByteArray& keyPem, quint16 port,
                          QString* error) {
    if (server && server->isListening()) return server->port();
    const QSslCertificate cert(certPem, QSsl::Pem);
    QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
    if (cert.isNull() || key.isNull()) {
        if (error) *error = QStringLiteral("The job service's certificate or key does not parse.");
        return 0;
    }
    tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_3OrLater);
    tls.setLocalCertificate(cert);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // agents prove themselves by token
    delete server;
    // Out of descriptors (or memory), the oldest stranger gives its descriptor back, so agents
    // reach their jobs again as soon as there is room.
    server = new SocketListener([this](int descriptor) { incoming(descriptor); },
                                [this] {
                                    if (strangers.empty()) return false;
                                    evict(strangers.begin());
                                    return true;
                                },
                                this);
    QString why;
    if (!server->listen(QHostAddress::Any, port, &why)) {
        if (error)
            *error = QStringLiteral("The job service cannot listen on TCP port %1: %2")
                         .arg(port)
                         .arg(why);
        delete server;
        server = nullptr;
        return 0;
    }
    return server->port();
}

// A descriptor the socket cannot adopt is closed here so it does not stay open; otherwise the
// connection created next is owned by the socket.
void JobServer::incoming(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        return;
    }
    socket->setSslConfiguration(tls);
    new AgentConnection(*this, socket);
}

// With a per-address bound of 2 and two strangers from one address open, a third from it evicts
// the oldest of the two; loopback is exempt unless loopbackPerAddress. Then the oldest overall go
// until the total is below maxPending. Both bounds are at least 1, so a bound of 0 still admits
// one connection.
void JobServer::admit(QObject* connection, const QHostAddress& address) {
    StrangerLimits bounds;
    {
        std::lock_guard lock(mutex);
        bounds = limits;
    }
    int fromAddress = 0;
    auto oldestFromAddress = strangers.end();
    for (auto it = strangers.begin(); it != strangers.end(); ++it)
        if (it->address.isEqual(address)) {
            if (oldestFromAddress == strangers.end()) oldestFromAddress = it;
            ++fromAddress;
        }
    const bool perAddress = bounds.loopbackPerAddress || !address.isLoopback();
    if (perAddress && fromAddress >= std::max(1, bounds.maxPerAddress)) evict(oldestFromAddress);
    while (!strangers.empty() && int(strangers.size()) >= std::max(1, bounds.maxPending))
        evict(strangers.begin());
    strangers.push_back({connection, address});
    countStrangers();
}

// Does nothing when the connection is no stranger, so drop, lost and the destructor may each call
// it.
void JobServer::known(QObject* connection) {
    for (auto it = strangers.begin(); it != strangers.end(); ++it)
        if (it->connection == connection) {
            strangers.erase(it);
            countStrangers();
            return;
        }
}

// The entry is erased before drop, so drop's own known() finds nothing. Every entry comes from an
// AgentConnection's constructor, which is what the cast relies on.
void JobServer::evict(std::list<Stranger>::iterator it) {
    QPointer<QObject> connection = it->connection;
    strangers.erase(it);
    countStrangers();
    {
        std::lock_guard lock(mutex);
        ++strangersDropped;
    }
    if (connection) static_cast<AgentConnection*>(connection.data())->drop();
}

void JobServer::countStrangers() {
    std::lock_guard lock(mutex);
    strangerCount = int(strangers.size());
}

// Runs on the service thread. Tokens for this session and tokens whose session is gone are
// removed, and the pending entry only if it is still this session. Working and Pending become
// Closed, while Resulted and Lost keep their phase; a capture file the session still holds is
// removed, and the socket is aborted.
void JobServer::closeSession(const std::shared_ptr<AgentSession>& session) {
    {
        std::lock_guard lock(mutex);
        for (auto it = tokens.begin(); it != tokens.end();) {
            auto s = it->second.session.lock();
            if (!s || s == session)
                it = tokens.erase(it);
            else
                ++it;
        }
        auto p = pending.find(addressKey(session->address));
        if (p != pending.end() && p->second.lock() == session) pending.erase(p);
    }
    QString leftover;
    {
        std::lock_guard lock(session->mutex);
        if (session->phase == AgentSession::Phase::Working ||
            session->phase == AgentSession::Phase::Pending) {
            session->phase = AgentSession::Phase::Closed;
        }
        leftover = session->capturePath;
        session->capturePath.clear();
    }
    session->changed.notify_all();
    if (!leftover.isEmpty()) QFile::remove(leftover);
    auto it = sockets.find(session.get());
    if (it != sockets.end()) {
        if (it->second) it->second->abort();
        sockets.erase(it);
    }
}

// The socket entry goes either way; DONE with the restart choice is written only to a connected
// socket, and disconnectFromHost lets it drain. A session whose job was refused for want of a disk
// has no entry and gets nothing.
void JobServer::sendDone(const std::shared_ptr<AgentSession>& session) {
    auto it = sockets.find(session.get());
    if (it == sockets.end()) return;
    QPointer<QSslSocket> socket = it->second;
    sockets.erase(it);
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
    QJsonObject o;
    o.insert(QStringLiteral("restart"), session->job.restart);
    socket->write(frame(Frame::Done, json(o)));
    socket->disconnectFromHost();
}

// ---- Registration of scanned PCs ----------------------------------------------------------

std::optional<TakenRegistration> registrationFrom(QJsonObject o, const HardwareAddress& address,
                                                  const QDate& today) {
    // uefi, secureBoot and manufacturer are taken out of the object: a wrong type rejects the
    // registration, and absence gives false, false and empty.
    TakenRegistration t;
    const QJsonValue uefi = o.take(QStringLiteral("uefi"));
    const QJsonValue secureBoot = o.take(QStringLiteral("secureBoot"));
    const QJsonValue maker = o.take(QStringLiteral("manufacturer"));
    if ((!uefi.isUndefined() && !uefi.isBool()) ||
        (!secureBoot.isUndefined() && !secureBoot.isBool()) ||
        (!maker.isUndefined() && !maker.isString()))
        return std::nullopt;
    t.uefi = uefi.toBool(false);
    t.secureBoot = secureBoot.toBool(false);
    t.manufacturer = maker.toString().trimmed();
    // The token proved the address: whatever the object says of it is not listened to.
    o.insert(QStringLiteral("type"), QStringLiteral("register"));
    // The address comes from the token, overriding any "mac" in the object.
    o.insert(QStringLiteral("mac"), hardwareAddressText(address));
    // With manufacturer "Maker", model "Box 10" becomes "Maker Box 10", "maker box 10" stays as it
    // is, and a missing model becomes "Maker".
    const QString model = o.value(QStringLiteral("model")).toString().trimmed();
    if (!t.manufacturer.isEmpty() && o.value(QStringLiteral("model")).isString() &&
        !model.startsWith(t.manufacturer, Qt::CaseInsensitive))
        o.insert(QStringLiteral("model"), t.manufacturer + u' ' + model);
    else if (!t.manufacturer.isEmpty() && o.value(QStringLiteral("model")).isUndefined())
        o.insert(QStringLiteral("model"), t.manufacturer);
    // A requested profile that is not blank and has no date gets today's date as yyyyMMdd.
    if (o.value(QStringLiteral("requestedProfile")).isString() &&
        !o.value(QStringLiteral("requestedProfile")).toString().trimmed().isEmpty() &&
        o.value(QStringLiteral("requestedProfileDate")).isUndefined())
        o.insert(QStringLiteral("requestedProfileDate"), today.toString(QStringLiteral("yyyyMMdd")));
    // The largest disk's bytes become whole MiB, capped at 2147483647: 500107862016 bytes give
    // 476940. Disks without a size count as -1 and are ignored; with none left, no diskMB is set.
    if (o.value(QStringLiteral("diskMB")).isUndefined() && o.value(QStringLiteral("disks")).isArray()) {
        double largest = -1;
        for (const QJsonValue& d : o.value(QStringLiteral("disks")).toArray())
            largest = std::max(largest, d.toObject().value(QStringLiteral("size")).toDouble(-1));
        if (largest >= 0)
            o.insert(QStringLiteral("diskMB"),
                     std::min(2147483647.0, std::floor(largest / (1024.0 * 1024.0))));
    }
    // The completed object goes through the same parser as a stored registration, and any
    // rejection returns nullopt.
    const auto parsed = parseRegistration(QJsonDocument(o).toJson(QJsonDocument::Compact));
    if (!parsed) return std::nullopt;
    t.registration = *parsed;
    return t;
}

// ---- The thread-safe front ----------------------------------------------------------------

JobService::JobService() : thread_(std::make_unique<QThread>()) {
    // The server has no parent so it can move to the service thread, where all of its QObject work
    // then runs; it is deleted when that thread finishes.
    thread_->setObjectName(QStringLiteral("job service"));
    server_ = new JobServer();
    server_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, server_, &QObject::deleteLater);
    thread_->start();
}

// stop comes first because it is a blocking queued call that needs the service thread's event loop
// still running.
JobService::~JobService() {
    stop();
    thread_->quit();
    thread_->wait();
}

// The caller waits until the service thread has run listen, which is why capturing locals by
// reference holds; calling it from the service thread itself would deadlock.
quint16 JobService::start(const QByteArray& certificatePem, const QByteArray& keyPem, quint16 port,
                          QString* error) {
    quint16 taken = 0;
    QMetaObject::invokeMethod(
        server_, [&] { taken = server_->listen(certificatePem, keyPem, port, error); },
        Qt::BlockingQueuedConnection);
    return taken;
}

// Closes the listener and aborts every session socket, then every remaining socket child,
// strangers and registrations included. The listener is closed, not deleted, so a later start
// finds it not listening and builds a new one.
void JobService::stop() {
    QMetaObject::invokeMethod(
        server_,
        [this] {
            if (server_->server) server_->server->close();
            for (auto& [session, socket] : server_->sockets)
                if (socket) socket->abort();
            server_->sockets.clear();
            for (QObject* child : server_->children())
                if (auto* socket = qobject_cast<QSslSocket*>(child)) socket->abort();
        },
        Qt::BlockingQueuedConnection);
}

// 0 when nothing listens.
quint16 JobService::port() const {
    quint16 p = 0;
    QMetaObject::invokeMethod(
        server_,
        [&] {
            p = server_->server && server_->server->isListening() ? server_->server->port()
                                                                  : 0;
        },
        Qt::BlockingQueuedConnection);
    return p;
}

namespace {
// 256 bits from the cryptographic generator, as 64 lower-case hex digits; empty when it fails.
QString newToken() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), 32).toHex());
}
} // namespace

// The pending map holds the session weakly; the returned pointer is what keeps it alive. An
// earlier session pending for the same address is replaced.
std::shared_ptr<AgentSession> JobService::open(std::int32_t key, const HardwareAddress& address,
                                               AgentJob job) {
    auto session = std::make_shared<AgentSession>(key, address, std::move(job));
    std::lock_guard lock(server_->mutex);
    server_->pending[addressKey(address)] = session;
    return session;
}

// Empty when no live session is pending for the address or the generator fails; several tokens may
// be issued for one session, each good for one HELLO.
QString JobService::issueToken(const HardwareAddress& address) {
    std::lock_guard lock(server_->mutex);
    auto p = server_->pending.find(addressKey(address));
    if (p == server_->pending.end()) return {};
    auto session = p->second.lock();
    if (!session) return {};
    const QString token = newToken();
    if (token.isEmpty()) return {};
    JobServer::TokenEntry entry;
    entry.address = address;
    entry.session = session;
    server_->tokens[tokenDigest(token)] = entry;
    return token;
}

// Only while a scan is open; earlier registration tokens for the address are erased so only the
// newest one works.
QString JobService::issueRegistrationToken(const HardwareAddress& address) {
    std::lock_guard lock(server_->mutex);
    if (!server_->registrationOpen) return {};
    const QString token = newToken();
    if (token.isEmpty()) return {};
    JobServer::TokenEntry entry;
    entry.address = address;
    entry.registration = true;
    // One good registration token per address: the newest script's.
    for (auto it = server_->tokens.begin(); it != server_->tokens.end();)
        if (it->second.registration && it->second.address == address)
            it = server_->tokens.erase(it);
        else
            ++it;
    server_->tokens[tokenDigest(token)] = entry;
    return token;
}

// The prompt is read when a registration HELLO is accepted, the restart choice when its REGISTER
// is taken.
void JobService::openRegistration(const QJsonObject& prompt, const QString& restart) {
    std::lock_guard lock(server_->mutex);
    server_->registrationOpen = true;
    server_->registrationPrompt = prompt;
    server_->registrationRestart = restart;
}

// New registration HELLOs then fail as unknown tokens, and agents already prompted are refused
// when their REGISTER arrives.
void JobService::closeRegistration() {
    std::lock_guard lock(server_->mutex);
    server_->registrationOpen = false;
    for (auto it = server_->tokens.begin(); it != server_->tokens.end();)
        if (it->second.registration)
            it = server_->tokens.erase(it);
        else
            ++it;
}

// Moves the list out, so each registration is returned once.
std::vector<TakenRegistration> JobService::takeRegistrations() {
    std::lock_guard lock(server_->mutex);
    return std::exchange(server_->registrations, {});
}

// Blocks until the service thread has sent DONE, or found nothing to send it to.
void JobService::finish(const std::shared_ptr<AgentSession>& session) {
    QMetaObject::invokeMethod(
        server_, [this, session] { server_->sendDone(session); }, Qt::BlockingQueuedConnection);
}

// Blocks until closeSession has run on the service thread.
void JobService::close(const std::shared_ptr<AgentSession>& session) {
    QMetaObject::invokeMethod(
        server_, [this, session] { server_->closeSession(session); }, Qt::BlockingQueuedConnection);
}

int JobService::refusals() const {
    std::lock_guard lock(server_->mutex);
    return server_->refusals;
}

void JobService::setStrangerLimits(const StrangerLimits& limits) {
    {
        std::lock_guard lock(server_->mutex);
        server_->limits = limits;
    }
    // Bounds lowered below what is open now take effect with the next connection.
}

// The count as of the last change to the strangers list.
int JobService::strangers() const {
    std::lock_guard lock(server_->mutex);
    return server_->strangerCount;
}

int JobService::strangersDropped() const {
    std::lock_guard lock(server_->mutex);
    return server_->strangersDropped;
}

} // namespace kes
