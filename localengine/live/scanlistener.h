#pragma once
// The scan listener: a UDP socket on its own thread that reads the DHCP requests of PCs
// booting from the network and the registration messages of their boot agent.
//
// The receiving thread only reads and parses: every datagram is checked (live/dhcp.h,
// live/registration.h) and either becomes a ScanEvent or is dropped and counted; a request
// from an address that is no PC's (all zero, broadcast, multicast) is counted apart too. A
// second thread hands the events over, one at a time in arrival order, to the handler
// given at construction; the handler is where the engine does its database work, so a slow
// handler never makes the socket fall behind. At most kMaxQueuedEvents wait for the
// handler; more are dropped and counted. stop() waits for the event being handed over at
// most: events still waiting then are discarded (and counted), as the scan has ended.

#include "localengine/live/dhcp.h"
#include "localengine/live/registration.h"

#include <QHostAddress>
#include <QUdpSocket>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kes {

struct ScanEvent {
    HardwareAddress address{};
    std::optional<Registration> registration; // empty: a PXE DISCOVER or REQUEST
};

class ScanListener {
public:
    static constexpr std::size_t kMaxQueuedEvents = 100000;

    struct Stats {
        std::uint64_t datagrams = 0;     // every datagram read
        std::uint64_t bootRequests = 0;  // PXE DISCOVERs and REQUESTs taken
        std::uint64_t registrations = 0; // registration messages taken
        std::uint64_t promptRequests = 0; // prompt requests answered
        std::uint64_t dropped = 0;       // malformed, truncated, oversized, not PXE or no PC
        std::uint64_t notPc = 0;         // of those dropped: DHCP requests from an all-zero,
                                         // broadcast or multicast hardware address
        std::uint64_t overflow = 0;      // taken, but the handler was too far behind
        std::uint64_t handled = 0;       // handed over to the handler
        std::uint64_t discarded = 0;     // taken, but still waiting when the scan stopped
    };

    using Handler = std::function<void(const ScanEvent&)>;

    explicit ScanListener(Handler handler);
    ~ScanListener();
    ScanListener(const ScanListener&) = delete;
    ScanListener& operator=(const ScanListener&) = delete;

    // Binds the address and port (0: any free port) and starts both threads. False, with
    // the socket's error text, when the port cannot be bound; nothing runs then.
    bool start(const QHostAddress& address, quint16 port, QString* error = nullptr);
    // Stops reading and handing over, and joins both threads.
    void stop();
    bool running() const { return running_; }
    // The port actually bound (useful after start with port 0).
    quint16 port() const { return port_; }
    Stats stats() const;
    // What a prompt request is answered with (engine/registration.h); empty: not answered.
    void setPromptReply(const QByteArray& reply);

private:
    void receive(QHostAddress address, quint16 port);
    void dispatch();
    // Takes one datagram; answers a prompt request through the socket it came on.
    void take(const char* data, qsizetype size, QUdpSocket& socket,
              const QHostAddress& sender, quint16 senderPort);

    Handler handler_;
    std::thread receiver_;
    std::thread dispatcher_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<quint16> port_{0};

    mutable std::mutex replyMutex_;
    QByteArray promptReply_;

    std::mutex bindMutex_;
    std::condition_variable bindDone_;
    std::optional<bool> bound_;
    QString bindError_;

    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::vector<ScanEvent> queue_;
    bool receiverDone_ = false;

    std::atomic<std::uint64_t> datagrams_{0}, boot_{0}, registrations_{0}, dropped_{0},
        notPc_{0}, overflow_{0}, handled_{0}, discarded_{0}, promptRequests_{0};
};

} // namespace kes
