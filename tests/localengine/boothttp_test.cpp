// The boot endpoint's HTTP server with small bounds, on a thread of its own as the engine runs
// it: a head that does not arrive in time, a server full of connections that are all being
// answered, and files sent whole by GET and only described by HEAD.
#include "localengine/live/boothttp.h"
#include "tests/localengine/rawconnection.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kes {
namespace {

using namespace std::chrono_literals;

class ServerThread : public QThread {
public:
    ServerThread(BootHttpServer::Router router, BootHttpLimits limits)
        : router_(std::move(router)), limits_(limits) {}
    ~ServerThread() override {
        quit();
        wait();
    }
    quint16 begin() {
        auto port = listening_.get_future();
        start();
        return port.wait_for(10s) == std::future_status::ready ? port.get() : 0;
    }

protected:
    void run() override {
        BootHttpServer server(router_, limits_);
        listening_.set_value(server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0);
        exec();
    }

private:
    BootHttpServer::Router router_;
    BootHttpLimits limits_;
    std::promise<quint16> listening_;
};

QByteArray body(const QByteArray& answer) {
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

class BootHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        big = dir.filePath(QStringLiteral("initrd.img"));
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (int i = 0; i < 64; ++i)
            f.write(QByteArray(256 * 1024, char('a' + i % 26)));
    }
    BootHttpServer::Router router() {
        return [this](const QByteArray& path) {
            BootHttpAnswer a;
            if (path == "/big") {
                a.status = 200;
                a.file = big;
            } else if (path == "/small") {
                a.status = 200;
                a.body = "small";
            }
            return a;
        };
    }
    QTemporaryDir dir;
    QString big;
};

TEST_F(BootHttpTest, AHeadThatDoesNotArriveInTimeIsAnswered408) {
    BootHttpLimits limits;
    limits.headDeadline = 300ms;
    ServerThread server(router(), limits);
    const quint16 port = server.begin();
    ASSERT_NE(port, 0);
    RawConnection slow("127.0.0.1", port);
    ASSERT_TRUE(slow.connected());
    ASSERT_GT(slow.offer("GET /small HTTP/1.1\r\nHost: x\r\n"), 0);
    EXPECT_TRUE(slow.readToEnd(10000).startsWith("HTTP/1.1 408"));
}

TEST_F(BootHttpTest, FilesGoWholeAndAnswersInProgressAreNotEvicted) {
    BootHttpLimits limits;
    limits.maxConnections = 2;
    limits.maxPerAddress = 2;
    ServerThread server(router(), limits);
    const quint16 port = server.begin();
    ASSERT_NE(port, 0);
    const qint64 size = QFile(big).size();

    // HEAD describes the file and sends none of it.
    RawConnection head("127.0.0.1", port);
    ASSERT_GT(head.offer("HEAD /big HTTP/1.1\r\n\r\n"), 0);
    const QByteArray described = head.readToEnd(10000);
    EXPECT_TRUE(described.contains("Content-Length: " + QByteArray::number(size)));
    EXPECT_TRUE(body(described).isEmpty());

    // Two downloads that are not read yet fill the server; neither gives way to a third
    // connection, which is closed at once.
    RawConnection first("127.0.0.1", port), second("127.0.0.1", port);
    ASSERT_GT(first.offer("GET /big HTTP/1.1\r\n\r\n"), 0);
    ASSERT_GT(second.offer("GET /big HTTP/1.1\r\n\r\n"), 0);
    std::this_thread::sleep_for(300ms);
    RawConnection third("127.0.0.1", port);
    EXPECT_TRUE(third.readToEnd(5000).isEmpty());
    EXPECT_TRUE(third.closed(1000));
    // Both downloads arrive whole.
    for (RawConnection* c : {&first, &second}) {
        const QByteArray got = body(c->readToEnd(20000));
        ASSERT_EQ(got.size(), size);
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(got == f.readAll());
    }
    // Room again once they are done.
    RawConnection after("127.0.0.1", port);
    ASSERT_GT(after.offer("GET /small HTTP/1.1\r\n\r\n"), 0);
    EXPECT_EQ(body(after.readToEnd(5000)), QByteArray("small"));
}

} // namespace
} // namespace kes
