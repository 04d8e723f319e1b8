#pragma once
// The job service: the TLS listener the deployment agents connect to (wire protocol in
// docs/agent-protocol.md; the engine's side in docs/engine.md), on a thread of its own.
//
// A system's job is "pending" from the moment its executor opens an AgentSession until an
// agent with a good token for that system's hardware address has said HELLO (or the session
// is closed). Tokens are 32 random bytes (64 lower-case hex digits), bound to the hardware
// address, single use, and only good while that address's session is pending; the service
// keeps only their SHA-256. A refused agent gets REFUSED with the reason and the
// connection is closed; nothing of its job is touched.
//
// After HELLO the service sends JOB, streams a clone's image file from the image store
// (never more than a few MiB ahead of the socket), or writes a capture's chunks into a
// temporary image file through the image format code, and collects PROGRESS and RESULT into
// the session, where the executor's thread waits for them. DONE goes out when the executor
// has recorded the outcome (finish()).
//
// Every public function is safe to call from any thread.

#include "localengine/live/dhcp.h"
#include "localengine/live/registration.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QThread;

namespace kes {

class JobServer; // the part living on the service's thread

using AgentDisk = DiskInfo;

enum class AgentJobType { Clone, Capture, Dispose, Install };
const char* agentJobTypeName(AgentJobType type);

// What an agent is asked to do; built by the engine from the profile and the system.
struct AgentJob {
    AgentJobType type = AgentJobType::Install;
    QString restart = QStringLiteral("none"); // "restart", "poweroff", "none"
    QJsonObject env;
    QString script;
    QString pattern;            // dispose: the pattern file's text
    QString imagePath;          // clone: the image file (native path)
    QString imageName;          // clone: CLONEnnn; capture: the name to write
    qint64 imageFileSize = 0;   // clone
    qint64 imageSourceSize = 0; // clone: the disk size the image holds
    QString captureFolder;      // capture: the image store (native path)
    QString descriptionFile;    // capture: the image's description file (native path)
    std::uint32_t chunkSize = 4u * 1024 * 1024; // capture
    int level = 1;                              // capture
    QStringList skipSteps, failSteps;           // steps the agent cannot do
    QString profileName;                        // for the disposal certificate
    QString patternFile;                        // dispose: the pattern file's name
};

struct AgentProgress {
    QString step;
    qint64 done = 0;
    qint64 total = 0;
    int pass = 0;
    int passes = 0;
};

// One system's job as the service and the executor share it.
struct AgentSession {
    enum class Phase { Pending, Working, Resulted, Lost, Closed };

    const std::int32_t key;
    const HardwareAddress address;
    const AgentJob job;

    AgentSession(std::int32_t k, const HardwareAddress& a, AgentJob j)
        : key(k), address(a), job(std::move(j)) {}

    mutable std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::Pending;
    bool accepted = false;        // an agent's HELLO was taken and the JOB sent
    std::vector<AgentDisk> disks; // from HELLO
    AgentDisk disk;               // the one the job names
    QDateTime started;            // when the job was handed to the agent
    AgentProgress progress;
    QJsonObject result;    // RESULT as sent
    QString lostReason;    // why the connection ended before RESULT
    QString capturePath;   // capture: the temporary file, complete once set
    qint64 bytesMoved = 0; // image bytes sent or received
    std::chrono::steady_clock::time_point lastHeard;
};

// Connections that have not said an accepted HELLO yet ("strangers") are bounded: at most
// maxPending of them, at most maxPerAddress from one source address, and each must have its
// HELLO accepted within deadline of the TCP connection (the TLS handshake included). A new
// connection over a bound takes the place of the oldest stranger (from its address when the
// address bound is hit): a flood of idle connections cannot keep a real agent, which needs
// only milliseconds, out.
// Connections from this machine's loopback addresses (the lab's agents, all from one
// address; nobody else can send from them) are held to the bound in all only, unless
// loopbackPerAddress.
struct StrangerLimits {
    int maxPending = 128;
    int maxPerAddress = 16;
    std::chrono::milliseconds deadline{30000};
    bool loopbackPerAddress = false;
};

// A scanned PC's registration as its agent sent it over the job channel: the values the
// lab's registration message carries (same fields, same limits), its disks, and the
// firmware facts the record has no field for.
struct TakenRegistration {
    Registration registration;
    bool uefi = false;
    bool secureBoot = false;
    QString manufacturer;
};

// The REGISTER frame's object for a PC whose address the token proved: refused (nullopt)
// exactly as the lab's registration message is when a value is of the wrong type or out of
// range; the address is the token's, whatever the object says. A requested profile without
// its date is dated today; the largest disk is the system's disk size. The maker goes
// before the model ("Maker Model") unless the model names it already.
std::optional<TakenRegistration> registrationFrom(QJsonObject o, const HardwareAddress& address,
                                                  const QDate& today);

class JobService {
public:
    JobService();
    ~JobService();
    JobService(const JobService&) = delete;
    JobService& operator=(const JobService&) = delete;

    // Starts listening (0: any free port) with the engine's certificate; answers the port,
    // 0 with the reason when it cannot. Listening already: the port it has.
    quint16 start(const QByteArray& certificatePem, const QByteArray& keyPem, quint16 port,
                  QString* error = nullptr);
    void stop();
    quint16 port() const;

    // A pending job for a system (replacing one it had).
    std::shared_ptr<AgentSession> open(std::int32_t key, const HardwareAddress& address,
                                       AgentJob job);
    // A new token for the pending job of that address; empty when it has none.
    QString issueToken(const HardwareAddress& address);
    // Registration of scanned PCs. While open, a PC booted in registration mode with a token
    // from issueRegistrationToken (single use, bound to the address; empty when closed) gets
    // the prompt (PROMPT frame), and its REGISTER is taken and answered with DONE carrying
    // the restart choice. Closing refuses what comes after and voids the tokens.
    QString issueRegistrationToken(const HardwareAddress& address);
    void openRegistration(const QJsonObject& prompt, const QString& restart);
    void closeRegistration();
    // The registrations taken since the last call, oldest first.
    std::vector<TakenRegistration> takeRegistrations();
    // Sends DONE with the job's restart choice, then closes the connection.
    void finish(const std::shared_ptr<AgentSession>& session);
    // Ends a session: its tokens go, its connection (if any) is cut, a capture's temporary
    // file is removed unless it was taken away.
    void close(const std::shared_ptr<AgentSession>& session);

    // Connections refused so far (bad token, bad frame, handshake failures).
    int refusals() const;

    // Applies to connections accepted from then on (the deadline) and to the bounds at once.
    void setStrangerLimits(const StrangerLimits& limits);
    // Connections open now that have no accepted HELLO yet; strangers dropped so far to make
    // room for newer ones or for their deadline.
    int strangers() const;
    int strangersDropped() const;

private:
    std::unique_ptr<QThread> thread_;
    JobServer* server_ = nullptr; // lives on thread_
};

} // namespace kes
