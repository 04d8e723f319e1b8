/*
 * Shows the help pages in a window of its own. pageUrl turns a help file and a topic into a local
 * file URL, and showTopic loads that URL into a HelpBrowser, records the index page for the
 * Contents button and brings the window forward. The browser's loadResource puts missingPageText
 * in place of any page file that does not exist, so links followed inside the window to a missing
 * page say so too. The Back and Forward buttons follow the browser's history through its
 * availability signals.
 */
#include "console/helpwindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace kes {

namespace {

// A text browser that shows the missing-page text for a page that is not there, whether it was
// asked for by a help call or reached by a link.
class HelpBrowser : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;

    // Only HTML pages named by a local file path are replaced, and only when no file is there;
    // images, other resource types and non-local URLs go to the base class loader unchanged.
    QVariant loadResource(int type, const QUrl& name) override {
        if (type == QTextDocument::HtmlResource && name.isLocalFile() &&
            !QFileInfo(name.toLocalFile()).isFile())
            return HelpWindow::missingPageText(name.toLocalFile());
        return QTextBrowser::loadResource(type, name);
    }
};

} // namespace

HelpWindow::HelpWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("KesHelp"));
    setWindowTitle(QStringLiteral("Kestrane - Help"));
    m_browser = new HelpBrowser(this);
    m_browser->setObjectName(QStringLiteral("brwHelp"));
    // Links inside the help are followed within the browser and pass through loadResource, so a
    // link to a missing page also shows the missing-page text.
    m_browser->setOpenLinks(true);
    m_browser->setOpenExternalLinks(true); // web pages go to the desktop's browser
    m_contents = new QPushButton(QStringLiteral("&Contents"), this);
    m_contents->setObjectName(QStringLiteral("cmdHelpContents"));
    m_back = new QPushButton(QStringLiteral("&Back"), this);
    m_back->setObjectName(QStringLiteral("cmdHelpBack"));
    m_forward = new QPushButton(QStringLiteral("&Forward"), this);
    m_forward->setObjectName(QStringLiteral("cmdHelpForward"));
    m_close = new QPushButton(QStringLiteral("C&lose"), this);
    m_close->setObjectName(QStringLiteral("cmdHelpClose"));
    // Both start off because the history is empty; the backwardAvailable and forwardAvailable
    // connections below switch them from then on.
    m_back->setEnabled(false);
    m_forward->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_contents);
    buttons->addWidget(m_back);
    buttons->addWidget(m_forward);
    buttons->addStretch(1);
    buttons->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(m_browser, 1);
    resize(640, 560);

    connect(m_contents, &QPushButton::clicked, this, [this] {
        // m_index stays empty until the first showTopic, so Contents does nothing before help was
        // asked for once.
        if (!m_index.isEmpty()) m_browser->setSource(m_index);
    });
    connect(m_back, &QPushButton::clicked, m_browser, &QTextBrowser::backward);
    connect(m_forward, &QPushButton::clicked, m_browser, &QTextBrowser::forward);
    connect(m_browser, &QTextBrowser::backwardAvailable, m_back, &QPushButton::setEnabled);
    connect(m_browser, &QTextBrowser::forwardAvailable, m_forward, &QPushButton::setEnabled);
    connect(m_close, &QPushButton::clicked, this, &QWidget::close);
}

HelpWindow::~HelpWindow() = default;

// Example: a relative "help/index.html" with the program in /opt/kes/bin becomes
// /opt/kes/bin/help/index.html; topic "site#scan" then gives /opt/kes/bin/help/site.html with
// fragment "scan". Without an application object a relative help file stays relative.
QUrl HelpWindow::pageUrl(const QString& helpFile, const QString& topic) {
    QString index = helpFile;
    if (QFileInfo(index).isRelative() && QCoreApplication::instance())
        index = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(index);
    index = QDir::cleanPath(index);

    // The text before the first '#' names the page and the rest is the anchor; a topic of only
    // "#scan" keeps the index page and jumps to its anchor.
    const qsizetype hash = topic.indexOf(u'#');
    QString name = (hash < 0 ? topic : topic.left(hash)).trimmed();
    const QString anchor = hash < 0 ? QString() : topic.mid(hash + 1);
    QString page = index;
    if (!name.isEmpty()) {
        // A name that already ends in .html, in any case, is kept, so "server" and "server.html"
        // open the same page.
        if (!name.endsWith(QStringLiteral(".html"), Qt::CaseInsensitive))
            name += QStringLiteral(".html");
        page = QFileInfo(index).dir().filePath(name);
    }
    QUrl url = QUrl::fromLocalFile(page);
    if (!anchor.isEmpty()) url.setFragment(anchor, QUrl::DecodedMode);
    return url;
}

QString HelpWindow::missingPageText(const QString& page) {
    // Both the path and its folder are HTML-escaped because they go into markup.
    const QString folder = QFileInfo(page).absolutePath();
    return QStringLiteral("<h1>Help is not available</h1>"
                          "<p>The help page <b>%1</b> cannot be found.</p>"
                          "<p>The help pages are installed with Kestrane in the folder <b>%2</b>. "
                          "Reinstalling Kestrane puts them back.</p>")
        .arg(page.toHtmlEscaped(), folder.toHtmlEscaped());
}

bool HelpWindow::showTopic(const QString& helpFile, const QString& topic) {
    m_index = pageUrl(helpFile, QString());
    const QUrl url = pageUrl(helpFile, topic);
    QUrl withoutAnchor = url;
    withoutAnchor.setFragment(QString());
    // Checked before loading and returned; the browser shows the missing-page text in either case.
    const bool found = QFileInfo(url.toLocalFile()).isFile();
    // The same page again is read again: it may have been put back or changed meanwhile.
    if (m_browser->source().adjusted(QUrl::RemoveFragment) == withoutAnchor) {
        // reload reads the current source through loadResource again; the topic's anchor, which
        // may differ from the one on screen, is then scrolled to separately.
        m_browser->reload();
        if (url.hasFragment()) m_browser->scrollToAnchor(url.fragment(QUrl::FullyDecoded));
    } else {
        m_browser->setSource(url);
    }
    // A minimized window is restored first so that raise and activateWindow bring it to the front.
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
    return found;
}

QUrl HelpWindow::page() const {
    return m_browser->source();
}

} // namespace kes
