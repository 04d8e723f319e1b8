// What a flash copy takes from a removable volume: regular files and folders that lie on it.
// A stick can be prepared with links that lead into the site (BIOS.DAT -> <site>/ENGINE.KEY),
// or with a FIFO or a device node; none of them may bring anything of the server into a
// flash level, and a FIFO must not hold the copy up.
#include "support/fifo.h"
#include "support/files.h"
#include "tools/flashcopy.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace kes {
namespace {

class FlashLinks : public ::testing::Test {
public:
    QString path(const QString& relative) const { return dir.filePath(relative); }
    void file(const QString& relative, const QByteArray& bytes) {
        const QString p = path(relative);
        QDir().mkpath(QFileInfo(p).absolutePath());
        ASSERT_TRUE(test::writeFile(p, bytes)) << p.toStdString();
    }
    void link(const QString& target, const QString& relative) {
        const QString at = path(relative);
        QDir().mkpath(QFileInfo(at).absolutePath());
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()),
                  0)
            << at.toStdString();
    }
    // A flash stick as the maker ships it, and the site's secret beside the level folder.
    void SetUp() override {
        file(QStringLiteral("site/ENGINE.KEY"), "site secret");
        file(QStringLiteral("stick/FLASH.EXE"), "flash");
        file(QStringLiteral("stick/UTIL/README.TXT"), "read me");
    }
    flash::Source stick() const {
        flash::Source s;
        s.kind = flash::Source::Kind::Folder;
        s.path = path(QStringLiteral("stick"));
        return s;
    }
    QString base() const { return path(QStringLiteral("site/BIOS")); }
    // Whether any file below the level folder holds the site's secret.
    bool secretCopied() const {
        for (QDirIterator it(base(), QDir::Files | QDir::Hidden | QDir::System,
                             QDirIterator::Subdirectories);
             it.hasNext();)
            if (test::contentOf(it.next()) == "site secret") return true;
        return false;
    }

    QTemporaryDir dir;
};

TEST_F(FlashLinks, AnEntryThatIsNoFileOrFolderOnTheMediumIsRefusedByName) {
    const struct {
        const char* what;
        QString entry; // relative to the stick
        std::function<void(FlashLinks&)> make;
        bool link; // refused as a link leading off the medium
    } cases[] = {
        {"a link to a site file", QStringLiteral("BIOS.DAT"),
         [](FlashLinks& t) {
             t.link(t.path(QStringLiteral("site/ENGINE.KEY")), QStringLiteral("stick/BIOS.DAT"));
         },
         true},
        {"a relative link out of a subfolder", QStringLiteral("UTIL/KEY.DAT"),
         [](FlashLinks& t) {
             t.link(QStringLiteral("../../site/ENGINE.KEY"), QStringLiteral("stick/UTIL/KEY.DAT"));
         },
         true},
        {"a link to the site's folder", QStringLiteral("SITE"),
         [](FlashLinks& t) { t.link(t.path(QStringLiteral("site")), QStringLiteral("stick/SITE")); },
         true},
        {"a link that leads nowhere", QStringLiteral("GONE.DAT"),
         [](FlashLinks& t) {
             t.link(t.path(QStringLiteral("nothing")), QStringLiteral("stick/GONE.DAT"));
         },
         true},
        {"a FIFO", QStringLiteral("UTIL/PIPE"),
         [](FlashLinks& t) {
             ASSERT_TRUE(test::makeFifo(
                 QFile::encodeName(t.path(QStringLiteral("stick/UTIL/PIPE"))).toStdString()));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(path(QStringLiteral("stick"))).removeRecursively();
        QDir(base()).removeRecursively();
        SetUp();
        c.make(*this);
        // A FIFO left for the guard to open when the copy waits on one.
        const QString fifo = path(QStringLiteral("stick/UTIL/PIPE"));
        flash::Result r;
        test::FifoGuard guard(QFile::encodeName(fifo).toStdString());
        r = flash::makeLevel(stick(), base(), QStringLiteral("KQ13"));
        EXPECT_FALSE(guard.finish()) << "the copy waited for a writer";
        EXPECT_NE(r.error, 0);
        EXPECT_EQ(r.refused, c.entry);
        EXPECT_EQ(r.refusedLink, c.link);
        EXPECT_TRUE(flash::refusedText(r).contains(u'"' + c.entry + u'"'))
            << flash::refusedText(r).toStdString();
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("site/BIOS/KQ13"))));
        EXPECT_FALSE(secretCopied());
        EXPECT_EQ(test::contentOf(path(QStringLiteral("site/ENGINE.KEY"))), "site secret");
    }
}

// A link that stays on the medium names a file of the diskette: it is copied as that file.
TEST_F(FlashLinks, ALinkToAFileOnTheMediumIsCopiedAsThatFile) {
    link(QStringLiteral("UTIL/README.TXT"), QStringLiteral("stick/README.TXT"));
    const flash::Result r = flash::makeLevel(stick(), base(), QStringLiteral("KQ13"));
    ASSERT_EQ(r.error, 0) << r.detail.toStdString();
    EXPECT_TRUE(r.refused.isEmpty());
    const QFileInfo copied(path(QStringLiteral("site/BIOS/KQ13/README.TXT")));
    EXPECT_TRUE(copied.isFile() && !copied.isSymLink());
    EXPECT_EQ(test::contentOf(copied.filePath()), "read me");
    EXPECT_EQ(test::contentOf(path(QStringLiteral("site/BIOS/KQ13/FLASH.EXE"))), "flash");
}

} // namespace
} // namespace kes
