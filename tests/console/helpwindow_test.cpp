// The help window: the shipped help pages, one per panel and topic, shown in the program's own
// window; a page that is missing is said so in the window.
#include "console/helpwindow.h"

#include "console/kessite.h"
#include "support/gui/consolefixture.h"
#include "support/gui/pictures.h"
#include "support/gui/render.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <gtest/gtest.h>

namespace kes {
namespace {

// The help pages in the source tree, as the build copies them beside the program: found above
// the test program (a build folder inside the source tree), else beside this source file.
QString shippedIndex() {
    const QString inSource = QStringLiteral("data/help/index.html");
    QDir dir(QCoreApplication::applicationDirPath());
    // Looks in the program's folder and up to five parents above it, stopping early at the
    // file-system root.
    for (int up = 0; up < 6; ++up) {
        if (QFileInfo::exists(dir.filePath(inSource))) return dir.filePath(inSource);
        if (!dir.cdUp()) break;
    }
    // As a fallback, looks two folders above this test source, where the data folder sits in the
    // source tree.
    return QFileInfo(QStringLiteral(__FILE__))
        .dir()
        .absoluteFilePath(QStringLiteral("../../") + inSource);
}

void writeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    // A failed ASSERT here ends only this helper, not the calling test.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// Every topic the console asks for has its own page, titled after its panel.
TEST(HelpWindow, EveryTopicOpensItsOwnShippedPage) {
    struct Case {
        const char* topic;
        const char* file;
        const char* title;
    };
    // An empty topic means the index, and a topic with # opens the page named before it. The last
    // case leaves the fragment that is checked after the loop.
    const Case cases[] = {
        {"", "index.html", "Kestrane Help"},
        {"site", "site.html", "The site window"},
        {"server", "server.html", "Choosing the Kestrane server"},
        {"browse", "browse.html", "Browsing for a file or folder"},
        {"progress", "progress.html", "Progress and errors"},
        {"about", "about.html", "About Kestrane"},
        {"search", "search.html", "Searching the systems database"},
        {"raid", "raid.html", "RAID Direct Setup files"},
        {"flash", "flash.html", "BIOS and Embedded Controller Flash Setup"},
        {"site#scan", "site.html", "The site window"},
    };
    ASSERT_TRUE(QFileInfo::exists(shippedIndex())) << shippedIndex().toStdString();
    // One window serves every topic, so each showTopic replaces the page shown before.
    HelpWindow window;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        EXPECT_TRUE(window.showTopic(shippedIndex(), QString::fromLatin1(c.topic)));
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(QFileInfo(window.page().toLocalFile()).fileName(), QString::fromLatin1(c.file));
        EXPECT_EQ(window.browser()->documentTitle(), QString::fromLatin1(c.title));
        // The missing-page message must not appear for any shipped page.
        EXPECT_FALSE(window.browser()->toPlainText().contains(QStringLiteral("cannot be found")));
    }
    EXPECT_EQ(window.page().fragment(), QStringLiteral("scan"));
    window.hide();
}

TEST(HelpWindow, TheIndexLinksEveryPageAndEveryPageLinksBack) {
    QFile index(shippedIndex());
    ASSERT_TRUE(index.open(QIODevice::ReadOnly)) << shippedIndex().toStdString();
    const QString html = QString::fromUtf8(index.readAll());
    const QDir folder = QFileInfo(shippedIndex()).dir();
    QStringList linked;
    // Captures each link target up to a # or a closing quote, so links to anchors still count as
    // links to their page.
    const QRegularExpression href(QStringLiteral("href=\"([^\"#]+)"));
    for (auto it = href.globalMatch(html); it.hasNext();)
        linked << it.next().captured(1);
    QStringList pages = folder.entryList({QStringLiteral("*.html")}, QDir::Files);
    pages.removeAll(QStringLiteral("index.html"));
    linked.sort();
    pages.sort();
    // Both lists are sorted and compared whole. A page linked twice or a link with no page fails
    // as well as an unlinked page.
    EXPECT_EQ(linked, pages);
    for (const QString& page : pages) {
        QFile file(folder.filePath(page));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Each page must link back to the index.
        EXPECT_TRUE(file.readAll().contains("href=\"index.html\"")) << page.toStdString();
    }
}

TEST(HelpWindow, AMissingPageIsSaidInTheWindow) {
    QTemporaryDir dir;
    const QString index = dir.filePath(QStringLiteral("help/index.html"));
    HelpWindow window;
    // A missing page returns false, but the window still opens and names the full path it looked
    // for beside the index.
    EXPECT_FALSE(window.showTopic(index, QStringLiteral("server")));
    EXPECT_TRUE(window.isVisible());
    const QString shown = window.browser()->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("Help is not available"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(dir.filePath(QStringLiteral("help/server.html"))));

    // Put in place, the page is read when it is asked for again; a link to a page that is not
    // there says so as well.
    QDir().mkpath(dir.filePath(QStringLiteral("help")));
    writeFile(dir.filePath(QStringLiteral("help/server.html")),
              "<html><head><title>Server</title></head><body><p>Pick a server.</p>"
              "<a href=\"gone.html\">gone</a></body></html>");
    // The page written just now is read on this request, not remembered from the failed one.
    EXPECT_TRUE(window.showTopic(index, QStringLiteral("server")));
    EXPECT_TRUE(window.browser()->toPlainText().contains(QStringLiteral("Pick a server.")));
    // A relative link resolves against the shown page's folder, and its missing target is named in
    // the window too.
    window.browser()->setSource(QUrl(QStringLiteral("gone.html")));
    EXPECT_TRUE(
        window.browser()->toPlainText().contains(dir.filePath(QStringLiteral("help/gone.html"))));
    window.hide();
}

TEST(HelpWindow, PagesLieBesideTheIndexAndARelativeIndexBesideTheProgram) {
    // The topic before # names the page beside the index. The rest becomes the fragment, decoded
    // so that scan 2 keeps its space.
    const QUrl page = HelpWindow::pageUrl(QStringLiteral("/opt/kestrane/help/index.html"),
                                          QStringLiteral("site#scan 2"));
    EXPECT_EQ(page.toLocalFile(), QStringLiteral("/opt/kestrane/help/site.html"));
    EXPECT_EQ(page.fragment(QUrl::FullyDecoded), QStringLiteral("scan 2"));
    EXPECT_EQ(HelpWindow::pageUrl(QStringLiteral("/opt/kestrane/help/index.html"), QString())
                  .toLocalFile(),
              QStringLiteral("/opt/kestrane/help/index.html"));
    // A relative index is taken beside the program, and a topic without # gives no fragment.
    const QUrl relative =
        HelpWindow::pageUrl(QStringLiteral("help/index.html"), QStringLiteral("progress"));
    EXPECT_EQ(relative.toLocalFile(),
              QDir(QCoreApplication::applicationDirPath()).filePath("help/progress.html"));
    EXPECT_FALSE(relative.hasFragment());
}

// The site window's Help Index asks for the index page.
TEST(HelpWindow, HelpIndexOpensTheIndexPage) {
    test::ConsoleFixture console;
    KesSite site(*console.context);
    // The action is found by its object name. The scripted browser service records the help
    // request instead of opening a window.
    site.findChild<QAction*>(QStringLiteral("mnuSiteHIndex"))->trigger();
    ASSERT_EQ(console.services.browser.helpRequests().size(), 1u);
    const HelpRequest& asked = console.services.browser.helpRequests()[0];
    // The recorded help file and topic go through pageUrl, as the window would resolve them, to
    // check that the index page is the one asked for.
    EXPECT_EQ(QFileInfo(HelpWindow::pageUrl(asked.helpFile, asked.topic).toLocalFile()).fileName(),
              QStringLiteral("index.html"));
}

TEST(HelpWindow, RendersToPng) {
    HelpWindow window;
    ASSERT_TRUE(window.showTopic(shippedIndex(), QStringLiteral("site")));
    window.resize(640, 520);
    // The picture is written to the test pictures path after the site page is shown at a fixed
    // size.
    EXPECT_TRUE(renderToPng(&window, test::picturePath(QStringLiteral("KesHelp.png"))));
    window.hide();
}

} // namespace
} // namespace kes
