#pragma once
// A FIFO that no program writes to, for tests of code that opens a file a user named: opening
// such a FIFO for reading the ordinary way waits for a writer forever. Plain C++, no Qt.
//
// FifoGuard watches while the caller runs the code under test on its own thread (a panel's
// button included). Code that is right returns by itself; code that waits in an open of the
// FIFO is let go once the guard's bound has passed (a writer opens and closes the FIFO, so the
// open returns and the read sees the end at once), and the guard says it had to. The bound only
// decides when to stop waiting for a hung open; nothing here measures speed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kes::test {

inline bool makeFifo(const std::string& path) {
    return ::mkfifo(path.c_str(), 0600) == 0;
}

class FifoGuard {
public:
    explicit FifoGuard(std::string fifo) : m_fifo(std::move(fifo)), m_watch([this] { watch(); }) {}
    ~FifoGuard() { finish(); }
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

    // The code under test has returned. True when the guard had to give the FIFO a writer.
    bool finish() {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_watch.joinable()) m_watch.join();
        return m_released.load();
    }

private:
    void watch() {
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_for(lock, std::chrono::seconds(30), [this] { return m_done; })) return;
        m_released.store(true);
        // Until the caller is through: a reader that waits in open() goes on once a writer
        // has opened the FIFO, even when the writer has closed it again.
        while (!m_wake.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_done; })) {
            const int fd = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }

    std::string m_fifo;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::atomic<bool> m_released{false};
    std::thread m_watch;
};

// Runs the work on this thread under a FifoGuard; true when it returned without the guard's
// help.
template <class Work> bool runReleasingFifo(const std::string& fifo, Work&& work) {
    FifoGuard guard(fifo);
    work();
    return !guard.finish();
}

} // namespace kes::test
