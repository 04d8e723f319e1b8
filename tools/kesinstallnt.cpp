/*
 * Shows the server dialog that collects a server name, an RPL directory and a product directory
 * for a ServerDialogRequest. run loads the request into a dialog held on the stack, runs it
 * modally, and writes the trimmed fields back only when OK accepted it. OK is enabled while
 * serverNameAcceptable passes on the typed name. Pressing OK trims the fields and has the engine
 * validate them, and the dialog closes only on an Ok status. A relay sends key presses on the
 * editable combo box through the same key filter as its line edit.
 */
#include "tools/kesinstallnt.h"

#include "ui_kesinstallnt.h"

#include "console/busycursor.h"
#include "console/keyfilters.h"
#include "platform/enginestring.h"
#include "tools/serverpanel.h"

#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QStyle>

namespace kes {

namespace {

// An editable combo box takes the keys typed into it itself and hands them to its line edit
// directly, past the line edit's event filters. This hands each key press the combo box
// receives to the line edit's key filter first; what the filter lets through goes on to the
// combo box as usual (arrows and the like keep working the list).
class ComboKeyRelay : public QObject {
public:
    // The relay is parented to the combo box, so it is deleted with it.
    ComboKeyRelay(QComboBox* combo, QObject* lineEditFilter)
        : QObject(combo), m_combo(combo), m_lineEditFilter(lineEditFilter) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Non-key events, events for other objects and a combo box without a line edit pass
        // through unchanged.
        if (watched != m_combo || event->type() != QEvent::KeyPress || !m_combo->lineEdit())
            return false;
        // Returning the filter's result means a key the filter swallows never reaches the combo
        // box.
        return m_lineEditFilter->eventFilter(m_combo->lineEdit(), event);
    }

private:
    QComboBox* m_combo;
    QObject* m_lineEditFilter;
};

} // namespace

KesInstallNT::KesInstallNT(ConsoleContext& context, QWidget* parent)
    : QDialog(parent), m_context(context), ui(new Ui::KesInstallNT) {
    ui->setupUi(this);
    // Server names: a letter, a digit, '-', '_' or '.' anywhere, letters in the case typed.
    QObject* nameFilter =
        installKeyFilter(ui->cmboInstServerName->lineEdit(),
                         fieldKeys(FirstLetterDigitOrExtra, QStringLiteral("-_."), false));
    ui->cmboInstServerName->installEventFilter(
        new ComboKeyRelay(ui->cmboInstServerName, nameFilter));
    connect(ui->cmboInstServerName, &QComboBox::editTextChanged, this, &KesInstallNT::recheck);
    connect(ui->txtInstRPLDir, &QLineEdit::textChanged, this, &KesInstallNT::recheck);
    connect(ui->txtInstZORBServerPath, &QLineEdit::textChanged, this, &KesInstallNT::recheck);
    // The setting is written on each change of the box, so a change made before Cancel still
    // stands. A change made by load counts too.
    connect(ui->chkInstShowServerList, &QCheckBox::toggled, this,
            [this](bool on) { m_context.showServerList = on; });
    connect(ui->cmdInstOK, &QPushButton::clicked, this, &KesInstallNT::onOk);
    connect(ui->cmdInstCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui->cmdInstHelp, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("server"));
    });
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
    recheck();
}

KesInstallNT::~KesInstallNT() = default;

void KesInstallNT::load(const ServerDialogRequest& request) {
    ui->lblInstServerName->setText(request.prompt);
    ui->cmboInstServerName->clear();
    ui->cmboInstServerName->addItems(request.storedNames);
    // The edit text is set after addItems, so the request's own name shows rather than the first
    // stored name.
    ui->cmboInstServerName->setEditText(request.serverName);
    ui->txtInstRPLDir->clear();
    ui->txtInstZORBServerPath->clear();
    ui->chkInstShowServerList->setChecked(request.showAtStart);
    recheck();
}

void KesInstallNT::store(ServerDialogRequest& request) const {
    request.serverName = ui->cmboInstServerName->currentText().trimmed();
    request.rplDirectory = ui->txtInstRPLDir->text().trimmed();
    request.productDirectory = ui->txtInstZORBServerPath->text().trimmed();
    request.showAtStart = ui->chkInstShowServerList->isChecked();
}

void KesInstallNT::recheck() {
    // The check uses the untrimmed text, while OK and store trim it.
    ui->cmdInstOK->setEnabled(serverNameAcceptable(ui->cmboInstServerName->currentText()));
}

void KesInstallNT::onOk() {
    BusyCursor busy;
    const QString typed = ui->cmboInstServerName->currentText().trimmed();
    const QString rplTyped = ui->txtInstRPLDir->text().trimmed();
    const QString productTyped = ui->txtInstZORBServerPath->text().trimmed();
    // The trimmed values are written back so the fields show what is sent for validation.
    ui->cmboInstServerName->setEditText(typed);
    ui->txtInstRPLDir->setText(rplTyped);
    ui->txtInstZORBServerPath->setText(productTyped);

    // The engine receives the name with the server prefix added, not the name exactly as typed.
    QString name = ToEngineString(withServerPrefix(typed));
    QString rpl = ToEngineString(rplTyped);
    QString product = ToEngineString(productTyped);
    const std::int32_t status =
        m_context.reporter.report(m_context.engine.ValidateServerName(name, rpl, product));
    // On any status other than Ok the dialog stays open with the trimmed fields.
    if (status != EngineCode::Ok) return;
    // The fields are refilled from what name, rpl and product hold after validation, so store
    // reads those values.
    ui->cmboInstServerName->setEditText(FromEngineString(name));
    ui->txtInstRPLDir->setText(FromEngineString(rpl));
    ui->txtInstZORBServerPath->setText(FromEngineString(product));
    accept();
}

bool KesInstallNT::run(ConsoleContext& context, ServerDialogRequest& request) {
    KesInstallNT panel(context);
    panel.load(request);
    // On Cancel the request is left exactly as it was passed in.
    if (panel.exec() != QDialog::Accepted) return false;
    panel.store(request);
    return true;
}

} // namespace kes
