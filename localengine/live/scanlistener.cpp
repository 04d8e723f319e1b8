/*
 * Runs the scan socket on a receiver thread and hands events to the handler on a dispatcher
 * thread. start launches the receiver, which binds and reports the result through bindMutex_ and
 * bindDone_; only after a successful bind does start launch the dispatcher. The receiver sorts
 * each datagram in take into a prompt request (answered on the spot), a registration, or a DHCP
 * request, and pushes accepted events onto queue_ under queueMutex_. The dispatcher swaps the
 * queue out in batches and calls the handler without holding the lock. stop sets stopping_, which
 * both threads poll, then joins them.
 */
#include "localengine/live/scanlistener.h"

#include <QUdpSocket>

namespace kes {
namespace {

// Large enough for a burst of several thousand requests while the thread is scheduled out;
// the kernel may grant less.
constexpr int kReceiveBuffer = 8 * 1024 * 1024;
constexpr int kPollMs = 20;

} // namespace

ScanListener::ScanListener(Handler handler) : handler_(std::move(handler)) {}

ScanListener::~ScanListener() {
    stop();
}

bool ScanListener::start(const QHostAddress& address, quint16 port, QString* error) {
    // Calling stop first joins any threads left from an earlier start, so start may be called
    // again on a running listener.
    stop();
    stopping_ = false;
    {
        std::lock_guard lock(bindMutex_);
        bound_.reset();
        bindError_.clear();
    }
    {
        std::lock_guard lock(queueMutex_);
        queue_.clear();
        receiverDone_ = false;
    }
    receiver_ = std::thread(&ScanListener::receive, this, address, port);
    bool ok;
    {
        std::unique_lock lock(bindMutex_);
        // bound_ starts empty, so the wait can tell "not yet bound" apart from a failed bind.
        bindDone_.wait(lock, [&] { return bound_.has_value(); });
        ok = *bound_;
        if (!ok && error) *error = bindError_;
    }
    // After a failed bind the receiver returns right after notifying, so this join ends quickly;
    // no dispatcher is started and running_ stays false.
    if (!ok) {
        receiver_.join();
        return false;
    }
    dispatcher_ = std::thread(&ScanListener::dispatch, this);
    running_ = true;
    return true;
}

void ScanListener::stop() {
    // The receiver notices stopping_ within about kPollMs, marks receiverDone_ and wakes the
    // dispatcher, which is why the receiver is joined first.
    stopping_ = true;
    if (receiver_.joinable()) receiver_.join();
    if (dispatcher_.joinable()) dispatcher_.join();
    running_ = false;
}

ScanListener::Stats ScanListener::stats() const {
    Stats s;
    s.datagrams = datagrams_;
    s.bootRequests = boot_;
    s.registrations = registrations_;
    s.promptRequests = promptRequests_;
    s.dropped = dropped_;
    s.notPc = notPc_;
    s.overflow = overflow_;
    s.handled = handled_;
    s.discarded = discarded_;
    return s;
}

void ScanListener::receive(QHostAddress address, quint16 port) {
    QUdpSocket socket;
    const bool ok = socket.bind(address, port, QAbstractSocket::DontShareAddress);
    if (ok) {
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBuffer);
        // With port 0 the system picks the port; localPort() records the one actually bound.
        port_ = socket.localPort();
    }
    {
        std::lock_guard lock(bindMutex_);
        bound_ = ok;
        if (!ok) bindError_ = socket.errorString();
    }
    bindDone_.notify_all();
    if (!ok) return;

    // One byte more than the largest datagram taken, so a longer one shows as oversized.
    constexpr qsizetype kBuffer = std::max(kMaxDhcpDatagram, kMaxRegistrationDatagram) + 1;
    // Reading into a buffer one byte larger than the biggest accepted datagram means an oversized
    // one arrives at that limit plus one byte, and the size checks in parsing refuse it.
    QByteArray buffer(kBuffer, Qt::Uninitialized);
    while (!stopping_) {
        // waitForReadyRead times out after kPollMs, so stopping_ is checked at that interval even
        // when no traffic arrives.
        if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(kPollMs)) continue;
        while (socket.hasPendingDatagrams()) {
            QHostAddress sender;
            quint16 senderPort = 0;
            const qint64 size =
                socket.readDatagram(buffer.data(), buffer.size(), &sender, &senderPort);
            if (size < 0) break;
            ++datagrams_;
            take(buffer.constData(), qsizetype(size), socket, sender, senderPort);
        }
    }
    socket.close();
    {
        // receiverDone_ is set under queueMutex_ so that the dispatcher's wait predicate sees it
        // and it cannot miss the wakeup.
        std::lock_guard lock(queueMutex_);
        receiverDone_ = true;
    }
    queued_.notify_all();
}

void ScanListener::setPromptReply(const QByteArray& reply) {
    std::lock_guard lock(replyMutex_);
    promptReply_ = reply;
}

void ScanListener::take(const char* data, qsizetype size, QUdpSocket& socket,
                        const QHostAddress& sender, quint16 senderPort) {
    const QByteArrayView datagram(data, size);
    ScanEvent event;
    if (isPromptRequest(datagram)) {
        QByteArray reply;
        {
            std::lock_guard lock(replyMutex_);
            reply = promptReply_;
        }
        // An empty reply means prompts are not answered, and a sender port of 0 cannot be replied
        // to; both count as dropped.
        if (reply.isEmpty() || senderPort == 0) {
            ++dropped_;
            return;
        }
        ++promptRequests_; // counted first, so whoever has the answer sees the count
        socket.writeDatagram(reply, sender, senderPort);
        return;
    }
    // Prompt requests are tested first because they also start with '{'; any other '{' datagram
    // must be a valid registration or is dropped, and is never tried as DHCP.
    if (looksLikeRegistration(datagram)) {
        auto r = parseRegistration(datagram);
        if (!r) {
            ++dropped_;
            return;
        }
        event.address = r->address;
        event.registration = std::move(r);
        ++registrations_;
    } else {
        const DhcpParse p = parsePxeRequest(datagram);
        if (p.verdict != DhcpVerdict::Accepted) {
            // Counted before dropped_: whoever sees the drop sees this count too.
            if (p.verdict == DhcpVerdict::NotAPc) ++notPc_;
            ++dropped_;
            return;
        }
        event.address = p.address;
        ++boot_;
    }
    {
        std::lock_guard lock(queueMutex_);
        // A full queue drops the new event and counts it as overflow, not as dropped.
        if (queue_.size() >= kMaxQueuedEvents) {
            ++overflow_;
            return;
        }
        queue_.push_back(std::move(event));
    }
    queued_.notify_one();
}

void ScanListener::dispatch() {
    for (;;) {
        std::vector<ScanEvent> batch;
        bool done;
        {
            std::unique_lock lock(queueMutex_);
            queued_.wait(lock, [&] { return !queue_.empty() || receiverDone_; });
            // Swapping out the whole queue under one lock lets the handler run without
            // queueMutex_, so the receiver can keep pushing meanwhile.
            batch.swap(queue_);
            done = receiverDone_;
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // With a batch of five and stopping_ seen before the third event, three are counted as
            // discarded and never handled.
            if (stopping_) {
                discarded_ += batch.size() - i;
                break;
            }
            if (handler_) handler_(batch[i]);
            ++handled_;
        }
        // done was read in the same lock as the swap, so everything the receiver pushed before
        // finishing has been taken; anything still queued is counted as discarded before the
        // thread ends.
        if (done) {
            std::lock_guard lock(queueMutex_);
            discarded_ += queue_.size();
            queue_.clear();
            return;
        }
    }
}

} // namespace kes
