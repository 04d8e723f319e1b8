#pragma once
// The program's own help window: the HTML help pages shipped beside the program, shown in a text
// browser, so that help works on every desktop and with no web browser at all. The help is one
// page per panel and topic, all in one folder with the index page: a topic names its page
// ("server" is server.html), optionally with an anchor in it ("site#scan").

#include <QString>
#include <QUrl>
#include <QWidget>

class QPushButton;
class QTextBrowser;

namespace kes {

class HelpWindow : public QWidget {
    Q_OBJECT
public:
    explicit HelpWindow(QWidget* parent = nullptr);
    ~HelpWindow() override;

    // Loads the page of the topic into the window and shows it: for no topic the help file
    // itself (the index page), else the topic's page beside it. A relative help file lies beside
    // the program. False when the page is missing: the window then says so in its place.
    bool showTopic(const QString& helpFile, const QString& topic);

    // The page a topic opens, with the topic's anchor as its fragment.
    static QUrl pageUrl(const QString& helpFile, const QString& topic);
    // What the window shows in place of a page that cannot be found.
    static QString missingPageText(const QString& page);

    // The page asked for last (shown, or in its place the missing-page text).
    QUrl page() const;
    QTextBrowser* browser() const { return m_browser; }

private:
    QTextBrowser* m_browser = nullptr; // brwHelp
    QPushButton* m_contents = nullptr; // cmdHelpContents
    QPushButton* m_back = nullptr;     // cmdHelpBack
    QPushButton* m_forward = nullptr;  // cmdHelpForward
    QPushButton* m_close = nullptr;    // cmdHelpClose
    QUrl m_index;
};

} // namespace kes
