// The test programs of the network boot road: each enters a network namespace of its own
// before any thread starts.
#include "tests/bootchain/bootchain.h"

int main(int argc, char** argv) {
    // Static: removed also when a test ends the program with exit().
    static const kes::test::IsolatedHome home;
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread: every thread and child process inherits the namespace.
    if (!::testing::GTEST_FLAG(list_tests)) {
        if (::unshare(CLONE_NEWNET) != 0)
            kes::bootchain::g_noNamespace = QStringLiteral("no network namespace can be made (%1)")
                                     .arg(QString::fromLocal8Bit(strerror(errno)));
        else if (::access("/dev/net/tun", R_OK | W_OK) != 0)
            kes::bootchain::g_noNamespace = QStringLiteral("/dev/net/tun is missing");
    }
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
