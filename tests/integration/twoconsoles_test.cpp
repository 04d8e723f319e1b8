// Real console processes against one site: each runs the built program unattended (its
// message boxes answered by default and written to a log), on the offscreen platform.
#include "localengine/store/sitefolders.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace kes {
namespace {

// The exact message both refusals must carry; the tests compare whole log lines against it, so any
// change to the program's wording has to be made here too.
const QString kRunning = QStringLiteral(
    "Kestrane is currently loaded and running on this workstation, or on another sharing the "
    "same Server.  There cannot be multiple instances of Kestrane running concurrently.");

// Whether some open file holds a write lock on the whole file.
bool lockedElsewhere(const QString& path) {
    // A file that is missing or cannot be opened counts as unlocked, so probing before the first
    // console has created the lock file reads false rather than failing.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // Zero-initialised: l_start 0 with l_len 0 covers the whole file, and F_OFD_GETLK requires
    // l_pid to be 0, which this gives.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // F_OFD_GETLK sets l_type to F_UNLCK when the probed write lock could be placed, so any other
    // value means a lock held through another open file conflicts; a failing fcntl also reads as
    // unlocked.
    const bool locked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

class TwoConsoles : public ::testing::Test {
protected:
    void SetUp() override {
        // The console program is looked for one folder above the test binary's own folder; when it
        // is not there the fixture skips the test instead of failing it.
        program = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                  QStringLiteral("/../kestrane"));
        if (!QFileInfo(program).isExecutable())
            GTEST_SKIP() << "the console program is not built at " << program.toStdString();
        ASSERT_TRUE(dir.isValid());
        // Built from the same home folder that start passes to each process as KESTRANE_HOME, so
        // the lock file probed here is the one under the site the consoles share.
        lockFile = SiteFolders(dir.filePath(QStringLiteral("home")))
                       .systemBaseFolder(SiteFolders::localServerName()) +
                   QStringLiteral("/ZORBLOCK.KEY");
    }
    void TearDown() override {
        // Each process still running is asked to end, killed if it has not ended within 5 s, then
        // waited for again so it is reaped before the temporary folder goes.
        for (auto& p : processes) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000)) p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    // A workstation: its own runtime and config folders; the server list says not to ask.
    QProcess* start(const QString& workstation) {
        // Each workstation name gets its own run and config folders under the temporary folder, so
        // two names share only the site home; starting the same name twice reuses its folders and
        // its log.
        const QString run = dir.filePath(workstation + QStringLiteral("/run"));
        const QString config = dir.filePath(workstation + QStringLiteral("/config"));
        QDir().mkpath(run);
        // Qt expects XDG_RUNTIME_DIR to be owner-only, hence 0700.
        QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir().mkpath(config + QStringLiteral("/kestrane"));
        QFile list(config + QStringLiteral("/kestrane/ZBSERVER.INI"));
        // Written only when absent, so a second start of the same workstation keeps the first
        // one's file.
        if (!list.exists() && list.open(QIODevice::WriteOnly))
            list.write("[ServerNames]\nShowServerListDialog=No\n");
        list.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRANE_HOME"), dir.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), run);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        // The file where the program records each message box it answered; logLines reads it back.
        env.insert(QStringLiteral("KESTRANE_PROMPT_LOG"), logOf(workstation));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        // The console's stderr goes straight to the test's stderr, which shows its diagnostics in
        // the test output.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(program, {});
        // The wait's result is not checked; a program that fails to start shows later as a process
        // that is NotRunning.
        process->waitForStarted(10000);
        // Kept so TearDown can stop it; the returned pointer stays valid for the fixture's
        // lifetime.
        processes.push_back(std::move(process));
        return processes.back().get();
    }
    QString logOf(const QString& workstation) const {
        return dir.filePath(workstation + QStringLiteral(".log"));
    }
    QStringList logLines(const QString& workstation) const {
        QFile log(logOf(workstation));
        // No log means no message was shown, and reads as an empty list.
        if (!log.open(QIODevice::ReadOnly)) return {};
        // SkipEmptyParts drops the empty piece after the final newline, so one logged message
        // gives exactly one entry.
        return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    bool waitForLock(QProcess* p) {
        // Polls every 50 ms for up to 30 s, and gives up early once the process has ended, so a
        // console that quits at start fails the test at once instead of after the deadline.
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            if (lockedElsewhere(lockFile)) return true;
            if (p->state() == QProcess::NotRunning) return false;
            QThread::msleep(50);
        }
        return false;
    }

    QTemporaryDir dir;
    QString program;
    QString lockFile;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(TwoConsoles, ASecondConsoleOnTheSameSiteEndsWith12000AndTheFirstKeepsItsLock) {
    QProcess* first = start(QStringLiteral("ws1"));
    ASSERT_TRUE(waitForLock(first)) << "the first console took no lock; its log: "
                                    << logLines(QStringLiteral("ws1")).join(u'|').toStdString();

    QProcess* second = start(QStringLiteral("ws2"));
    // The second console must end on its own with exit code 1; its one message box, answered by
    // default, is logged as type, title, text and the button chosen, separated by tabs.
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 1);
    EXPECT_EQ(logLines(QStringLiteral("ws2")),
              QStringList({QStringLiteral("Critical\tKestrane\t 12000 = ") + kRunning +
                           QStringLiteral("\tOk")}));

    // A short pause gives the first console time to react, if it would, before checking that it
    // still runs and still holds the lock.
    QThread::msleep(300);
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_TRUE(QFileInfo::exists(lockFile));
    EXPECT_TRUE(lockedElsewhere(lockFile)) << "the first console still holds the site lock";
    EXPECT_TRUE(logLines(QStringLiteral("ws1")).isEmpty());
}

TEST_F(TwoConsoles, ASecondConsoleOnTheSameWorkstationEndsAtOnce) {
    QProcess* first = start(QStringLiteral("ws1"));
    ASSERT_TRUE(waitForLock(first));
    // The same workstation name shares ws1's folders and log, so the single line expected in ws1's
    // log is the second process's, an Exclamation without the 12000 number the other workstation's
    // refusal carries.
    QProcess* again = start(QStringLiteral("ws1"));
    ASSERT_TRUE(again->waitForFinished(30000));
    EXPECT_EQ(again->exitCode(), 1);
    EXPECT_EQ(logLines(QStringLiteral("ws1")),
              QStringList(
                  {QStringLiteral("Exclamation\tKestrane\t") + kRunning + QStringLiteral("\tOk")}));
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_TRUE(lockedElsewhere(lockFile));
}

} // namespace
} // namespace kes
