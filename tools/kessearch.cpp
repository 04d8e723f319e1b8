/*
 * Runs the search panel: the keywords box decides whether OK is enabled and what the console
 * context keeps, and OK or Enter hands the keywords and the And/Or choice to the search engine,
 * after which the site window's search tree is refilled with the matches. installSearch builds the
 * panel once per site window and shows it modally on each ToolsSearch command. showEvent reloads
 * the kept keywords every time, so text typed in an earlier showing comes back. A failure to start
 * the search or refill the tree closes the panel as rejected; finding nothing leaves it open with
 * a message.
 */
#include "tools/kessearch.h"

#include "ui_kessearch.h"

#include "console/kessite.h"
#include "tools/searchrules.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QStyle>
#include <QTimer>

namespace kes {

KesSearch::KesSearch(ConsoleContext& context, KesSite& site, QWidget* parent)
    : QDialog(parent), m_context(context), m_site(site), ui(new Ui::KesSearch) {
    ui->setupUi(this);
    ui->txtSrchKeywords->installEventFilter(this);
    connect(ui->txtSrchKeywords, &QLineEdit::textChanged, this, &KesSearch::onTextChanged);
    connect(ui->cmdSrchOK, &QPushButton::clicked, this, &KesSearch::search);
    connect(ui->cmdSrchCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui->cmdSrchHelp, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("search"));
    });
    // Centres the dialog on the primary screen's available area; without a primary screen the
    // designer geometry stays.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
}

KesSearch::~KesSearch() = default;

bool KesSearch::run() {
    return exec() == QDialog::Accepted;
}

void KesSearch::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    const QString kept = keptKeywords(m_context.searchKeywords);
    ui->txtSrchKeywords->setText(kept);
    // OK is set directly from the kept text here instead of waiting for a textChanged signal, and
    // selecting all lets new typing replace the kept keywords at once.
    ui->cmdSrchOK->setEnabled(searchAllowed(kept));
    ui->txtSrchKeywords->setFocus();
    ui->txtSrchKeywords->selectAll();
}

bool KesSearch::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->txtSrchKeywords) {
        if (event->type() == QEvent::FocusIn) {
            // After the click that gave the focus has placed the cursor.
            QTimer::singleShot(0, ui->txtSrchKeywords, &QLineEdit::selectAll);
        } else if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            // Enter searches only while OK is enabled; returning true keeps the key from reaching
            // the line edit and the dialog.
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                ui->cmdSrchOK->isEnabled()) {
                search();
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

void KesSearch::onTextChanged(const QString& text) {
    // The context keeps the filtered keywords, while OK is judged on the raw text as typed.
    m_context.searchKeywords = keptKeywords(text);
    ui->cmdSrchOK->setEnabled(searchAllowed(text));
}

void KesSearch::search() {
    const SearchType type = ui->optSrchAnd->isChecked() ? SearchType::And : SearchType::Or;
    const QString keywords = ui->txtSrchKeywords->text();
    int found = 0;
    if (searchAllowed(keywords)) {
        if (!startSearch(m_context, keywords, type)) {
            reject();
            return;
        }
        const std::optional<int> rows = m_site.refillSearchTree();
        if (!rows) {
            reject();
            return;
        }
        found = *rows;
    }
    // found stays 0 when the keywords are not allowed, so that case also ends in the no-systems
    // message.
    if (found > 0) {
        accept();
        return;
    }
    m_context.services.prompter.show(Prompter::Icon::Information, searchTitle(),
                                     noSystemsFoundText(), Prompter::Ok, Prompter::Ok);
}

void installSearch(ConsoleContext& context, KesSite& site) {
    auto* panel = new KesSearch(context, site, &site);
    // The panel is a child of the site window, so it and its chosen search type last as long as
    // the site window.
    QObject::connect(&site, &KesSite::commandRequested, panel, [panel](SiteCommand command) {
        if (command == SiteCommand::ToolsSearch) panel->run();
    });
    site.setCommandBuilt(SiteCommand::ToolsSearch, true);
}

} // namespace kes
