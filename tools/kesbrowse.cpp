/*
 * Lets the user pick a folder, or in file mode a file, below the console's system base folder, and
 * returns it as a path text. fillDirectories builds a tree of folders whose items carry their
 * absolute native path. Clicking a folder turns that path into a base-relative text through textOf
 * and lists the folder's files. Typing walks the text back to its longest existing folder and
 * selects the matching tree item. Every change ends in recheck, which enables OK only when the
 * mode's rules accept the text. open must run before exec, because it sets m_baseNative and fills
 * the tree that typing searches.
 */
#include "tools/kesbrowse.h"

#include "ui_kesbrowse.h"

#include "tools/browserules.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QTimer>

namespace kes {

namespace {
// Item data role holding a folder's cleaned absolute native path; onTextEdited matches typed paths
// against it.
constexpr int kNativeRole = Qt::UserRole;
// The root's children are listed at depth 1 and recursion stops past this value, so six levels of
// subfolders below the base appear.
constexpr int kMaxDepth = 6;
} // namespace

KesBrowse::KesBrowse(ConsoleContext& context, Mode mode, QWidget* parent)
    : QDialog(parent), m_context(context), m_mode(mode), ui(new Ui::KesBrowse) {
    ui->setupUi(this);
    // The file list is hidden in directory mode, though showFiles still fills it there.
    ui->lstBrws->setVisible(mode == Mode::File);
    connect(ui->dirBrws, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item, int) { onDirectoryClicked(item); });
    connect(ui->lstBrws, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        ui->txtBrws->setText(item->text());
        recheck();
    });
    // A double click takes the file name and then tries OK; onOk closes the dialog only if the
    // rules accept the text.
    connect(ui->lstBrws, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        ui->txtBrws->setText(item->text());
        recheck();
        onOk();
    });
    connect(ui->txtBrws, &QLineEdit::textEdited, this, &KesBrowse::onTextEdited);
    ui->txtBrws->installEventFilter(this);
    connect(ui->cmdBrwsOK, &QPushButton::clicked, this, &KesBrowse::onOk);
    connect(ui->cmdBrwsCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui->cmdBrwsHelp, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("browse"));
    });
    // Centres the dialog on the primary screen's free area; with no screen it keeps its form
    // geometry.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
}

KesBrowse::~KesBrowse() = default;

void KesBrowse::setPrompt(const QString& prompt) {
    ui->lblBrws->setText(prompt);
}

bool KesBrowse::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->txtBrws && event->type() == QEvent::FocusIn) {
        ui->txtBrws->selectAll();
        // A click that gives the focus places the caret once the focus has arrived, which
        // would take the selection away again: select once more after the click.
        if (static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason)
            QTimer::singleShot(0, ui->txtBrws, &QLineEdit::selectAll);
    }
    return QDialog::eventFilter(watched, event);
}

QString KesBrowse::chosenText() const {
    return ui->txtBrws->text();
}

// Builds the shown text from systemBase plus the folder's path relative to m_baseNative, with
// backslashes and a trailing separator. For example, base text "\\SRV\SHARE", base folder "/mnt/s"
// and folder "/mnt/s/a/b" give "\\SRV\SHARE\a\b\". The base folder itself gives relative ".",
// which is cleared, so the result is just "\\SRV\SHARE\".
QString KesBrowse::textOf(const QString& nativeFolder) const {
    QString base = m_context.systemBase;
    if (!base.endsWith(u'\\') && !base.endsWith(u'/')) base += u'\\';
    QString relative = QDir(m_baseNative).relativeFilePath(nativeFolder);
    if (relative == QLatin1String(".")) relative.clear();
    relative.replace(u'/', u'\\');
    return relative.isEmpty() ? base : base + relative + u'\\';
}

void KesBrowse::fillDirectories() {
    ui->dirBrws->clear();
    // The path is cleaned so that tree data compares equal to the cleaned path that onTextEdited
    // produces.
    m_baseNative = QDir::cleanPath(m_context.systemBaseFolder());
    // std::function lets the lambda call itself. Its reference captures are used only while this
    // call runs.
    std::function<void(QTreeWidgetItem*, const QString&, int)> add =
        [&](QTreeWidgetItem* parent, const QString& folder, int depth) {
            if (depth > kMaxDepth) return;
            const QFileInfoList dirs =
                QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
            for (const QFileInfo& dir : dirs) {
                auto* item = new QTreeWidgetItem(parent);
                item->setText(0, dir.fileName());
                item->setData(0, kNativeRole, dir.absoluteFilePath());
                add(item, dir.absoluteFilePath(), depth + 1);
            }
        };
    auto* root = new QTreeWidgetItem(ui->dirBrws);
    // The root shows the base as a path text, while its data keeps the native folder.
    root->setText(0, m_context.systemBase);
    root->setData(0, kNativeRole, m_baseNative);
    add(root, m_baseNative, 1);
    root->setExpanded(true);
    ui->dirBrws->setCurrentItem(root);
}

void KesBrowse::showFiles(const QString& nativeFolder) {
    ui->lstBrws->clear();
    const QFileInfoList files = QDir(nativeFolder).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& file : files)
        ui->lstBrws->addItem(file.fileName());
}

// The tree must be filled before onTextEdited searches it. An empty start text also resolves to
// the base folder, so the root is selected and its files are listed.
void KesBrowse::open(const QString& text) {
    fillDirectories();
    ui->txtBrws->setText(text);
    onTextEdited(text);
    if (text.isEmpty()) showFiles(m_baseNative);
    recheck();
}

std::optional<QString> KesBrowse::choose(const QString& text) {
    open(text);
    // Anything other than Accepted, including Cancel and closing the window, gives nullopt.
    if (exec() != QDialog::Accepted) return std::nullopt;
    return chosenText();
}

void KesBrowse::onDirectoryClicked(QTreeWidgetItem* item) {
    const QString native = item->data(0, kNativeRole).toString();
    ui->txtBrws->setText(textOf(native));
    showFiles(native);
    recheck();
}

// If the typed text is "\\SRV\SHARE\a\missing" and only ".../a" exists, the loop climbs one level
// and selects folder a. The climb stops at a folder that exists, or when absolutePath no longer
// changes the path. If no tree item matches, for example outside the base or deeper than
// kMaxDepth, the selection and file list stay as they were.
void KesBrowse::onTextEdited(const QString& text) {
    // The directory list follows the longest part of the typed path that exists.
    QString native = text.isEmpty() ? m_baseNative : m_context.paths.nativePath(text);
    QFileInfo info(native);
    while (!native.isEmpty() && !(info.exists() && info.isDir())) {
        const QString up = info.absolutePath();
        if (up == native || up.isEmpty()) break;
        native = up;
        info = QFileInfo(native);
    }
    native = QDir::cleanPath(native);
    for (QTreeWidgetItemIterator it(ui->dirBrws); *it; ++it) {
        if ((*it)->data(0, kNativeRole).toString() == native) {
            ui->dirBrws->setCurrentItem(*it);
            ui->dirBrws->scrollToItem(*it);
            showFiles(native);
            break;
        }
    }
    recheck();
}

// File mode checks the text as a file name. Directory mode checks it against the system base text.
bool KesBrowse::choiceAccepted() const {
    const QString text = chosenText();
    return m_mode == Mode::File ? fileChoiceAccepted(text)
                                : directoryChoiceAccepted(text, m_context.systemBase);
}

void KesBrowse::recheck() {
    ui->cmdBrwsOK->setEnabled(choiceAccepted());
}

void KesBrowse::onOk() {
    if (choiceAccepted()) accept();
}

} // namespace kes
