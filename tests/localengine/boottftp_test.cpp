// The boot service's TFTP responder over loopback: what GRUB's TFTP asks for (octet mode,
// blksize and tsize) and what a hostile or confused peer may send.
#include "localengine/live/boottftp.h"
#include "tests/localengine/tftpclient.h"

#include <gtest/gtest.h>

#include <mutex>

namespace kes {
namespace {

using test::TftpClient;

class BootTftpTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<BootTftpServer>(
            [this](const QByteArray& name, const QHostAddress& peer) -> std::optional<QByteArray> {
                std::lock_guard lock(mutex);
                asked << name;
                peers << peer;
                const auto it = files.find(name);
                if (it == files.end()) return std::nullopt;
                return it->second;
            },
            // Nothing is sent again while a test runs: every datagram seen is an answer.
            BootTftpLimits{64, std::chrono::minutes(10), 5, 16 << 20});
        QString error;
        ASSERT_TRUE(server->start(QHostAddress::LocalHost, 0, &error)) << qPrintable(error);
        ASSERT_NE(server->port(), 0);
    }
    static QByteArray bytes(int size) {
        QByteArray b(size, '\0');
        for (int i = 0; i < size; ++i)
            b[i] = char((i * 7 + i / 256) & 0xff);
        return b;
    }

    std::mutex mutex;
    std::map<QByteArray, QByteArray> files;
    QList<QByteArray> asked;
    QList<QHostAddress> peers;
    std::unique_ptr<BootTftpServer> server;
};

// Files that end inside, exactly on and after a block's end, with and without the options:
// the bytes arrive whole, the blocks have the size agreed and the size is told up front.
TEST_F(BootTftpTest, FilesArriveWholeInTheBlockSizeAgreed) {
    struct Case {
        int size;
        QList<std::pair<QByteArray, QByteArray>> options;
        int blockSize;   // expected
        bool oack;       // the server answers the options first
    };
    const Case cases[] = {
        {0, {}, 512, false},
        {511, {}, 512, false},
        {512, {}, 512, false},
        {1500, {}, 512, false},
        {3000, {{"blksize", "1024"}, {"tsize", "0"}}, 1024, true},
        {2048, {{"blksize", "1024"}}, 1024, true},
        {5000, {{"BLKSIZE", "65464"}}, 1428, true},
        {700, {{"tsize", "0"}}, 512, true},
        {700, {{"blksize", "many"}, {"windowsize", "4"}}, 512, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", case " << n);
        const QByteArray name = "boot/file" + QByteArray::number(n++);
        files[name] = bytes(c.size);
        TftpClient client(server->port());
        const TftpClient::Result r = client.get("/" + name, c.options);
        ASSERT_TRUE(r.ok) << "error " << r.errorCode;
        EXPECT_EQ(r.data, files[name]);
        EXPECT_EQ(!r.oack.empty(), c.oack);
        if (r.oack.count("blksize")) {
            EXPECT_EQ(r.oack.at("blksize").toInt(), c.blockSize);
        }
        bool askedSize = false;
        for (const auto& [o, v] : c.options)
            askedSize = askedSize || o == "tsize";
        if (askedSize) {
            ASSERT_TRUE(r.oack.count("tsize"));
            EXPECT_EQ(r.oack.at("tsize").toInt(), c.size);
        }
        // Every block but the last is full; the last is short (empty when the file ends on a
        // block's end).
        ASSERT_FALSE(r.blockSizes.isEmpty());
        for (qsizetype i = 0; i + 1 < r.blockSizes.size(); ++i)
            EXPECT_EQ(r.blockSizes[i], c.blockSize);
        EXPECT_EQ(r.blockSizes.last(), c.size % c.blockSize);
    }
    std::lock_guard lock(mutex);
    EXPECT_FALSE(asked.contains(QByteArray("/boot/file0"))) << "names lose their leading '/'";
    for (const QHostAddress& p : peers)
        EXPECT_TRUE(p.isEqual(QHostAddress::LocalHost));
}

// What cannot be answered gets an error packet with the code TFTP has for it, and the
// responder goes on serving.
TEST_F(BootTftpTest, RequestsItCannotAnswerGetTheirErrorCode) {
    files["boot/there.cfg"] = "set timeout=0\n";
    struct Case {
        const char* what;
        QByteArray packet;
        quint16 code;
    };
    const Case cases[] = {
        {"a file the router does not have", TftpClient::request("boot/missing.cfg"), 1},
        {"netascii mode", TftpClient::request("boot/there.cfg", "netascii"), 4},
        {"a write request", TftpClient::be16(2) + "boot/there.cfg" + '\0' + "octet" + '\0', 2},
        {"a request without its mode", TftpClient::be16(1) + "boot/there.cfg" + '\0', 4},
        {"a name that never ends", TftpClient::be16(1) + "boot/there.cfg", 4},
        {"a name longer than 255 bytes", TftpClient::request(QByteArray(300, 'a')), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TftpClient client(server->port());
        client.send(c.packet);
        const auto answer = client.receive();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(TftpClient::opcode(*answer), 5);
        EXPECT_EQ(TftpClient::number(*answer), c.code);
    }
    TftpClient client(server->port());
    const TftpClient::Result r = client.get("boot/there.cfg");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data, QByteArray("set timeout=0\n"));
    std::lock_guard lock(mutex);
    EXPECT_FALSE(asked.contains(QByteArray(300, 'a'))) << "an overlong name reaches no router";
}

// Acknowledgements move only the transfer of the peer that asked, and only for the block
// last sent; a request sent again gets the same first answer and is not decided again.
TEST_F(BootTftpTest, AcknowledgementsMoveOnlyTheirOwnTransfer) {
    files["boot/big"] = bytes(512 * 3 + 10);
    TftpClient pc(server->port()), stranger(server->port());
    pc.send(TftpClient::request("boot/big"));
    auto first = pc.receive();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(TftpClient::opcode(*first), 3);
    ASSERT_EQ(TftpClient::number(*first), 1);
    // The same request again, before any ACK: block 1 once more, the router asked once.
    pc.send(TftpClient::request("boot/big"));
    auto again = pc.receive();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    // Another peer's ACK and an ACK of a block not sent move nothing: the next datagram the
    // PC sees after its own ACK of block 1 is block 2.
    stranger.send(TftpClient::ack(1));
    pc.send(TftpClient::ack(7));
    pc.send(TftpClient::ack(1));
    auto second = pc.receive();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(TftpClient::opcode(*second), 3);
    EXPECT_EQ(TftpClient::number(*second), 2);
    EXPECT_EQ(second->mid(4), files["boot/big"].mid(512, 512));
    // A duplicate ACK of block 1 does not skip block 2's place.
    pc.send(TftpClient::ack(1));
    pc.send(TftpClient::ack(2));
    auto third = pc.receive();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(TftpClient::number(*third), 3);
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked.count(QByteArray("boot/big")), 1);
}

} // namespace
} // namespace kes
