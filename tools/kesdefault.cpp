/*
 * Edits the site-wide defaults in a tabbed dialog. A non-spontaneous show calls load, which reads
 * the settings record and any pending server into DefaultsFields and puts them on screen with
 * m_loading set, so the resulting signals neither mark changes nor correct octets. Later edits set
 * m_context.defaultsChanged. Exit asks whether to save, and store writes the fields to the record,
 * the engine and the server list. Cancel, Escape and closing the window ask before dropping
 * changes. The scheduler tab edits m_schedule: radio buttons, spinners and the analog clock change
 * it, then applySchedule and showTime bring the widgets back in line with it.
 */
#include "tools/kesdefault.h"

#include "ui_kesdefault.h"

#include "console/kessite.h"
#include "console/keyfilters.h"
#include "console/serverlist.h"
#include "console/termination.h"
#include "engine/records.h"
#include "platform/ini.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QStyle>
#include <QTimer>

namespace kes {

namespace {

// The notebook's fields that take typed text.
QList<QLineEdit*> textFields(Ui::KesDefault& ui) {
    // These fields get select-all on focus through eventFilter and mark the notebook changed on
    // every text change.
    return {ui.txtDfltPassword,
            ui.txtDfltClient,
            ui.txtDfltServer,
            ui.txtDfltSubnetAddressOctet0,
            ui.txtDfltSubnetAddressOctet1,
            ui.txtDfltSubnetAddressOctet2,
            ui.txtDfltSubnetAddressOctet3,
            ui.txtDfltLimit,
            ui.txtDfltTimeout,
            ui.txtDfltEditor,
            ui.txtDflt1StellixUserID,
            ui.txtDflt1StellixPword,
            ui.txtDfltContact,
            ui.txtDfltLocation,
            ui.txtDfltComments,
            ui.txtDfltPrptTimeout};
}

// "X" becomes "X\"; text already ending in either slash is returned unchanged.
QString withSeparator(const QString& text) {
    return text.endsWith(u'\\') || text.endsWith(u'/') ? text : text + u'\\';
}

} // namespace

KesDefault::KesDefault(ConsoleContext& context, QWidget* parent)
    : QDialog(parent), m_context(context), ui(new Ui::KesDefault) {
    ui->setupUi(this);
    // Indexes 0 to 3 follow the address order; octetKey and onOctetChanged move the focus between
    // neighbouring indexes.
    m_octets = {ui->txtDfltSubnetAddressOctet0, ui->txtDfltSubnetAddressOctet1,
                ui->txtDfltSubnetAddressOctet2, ui->txtDfltSubnetAddressOctet3};

    // The site may word the three prompt labels its own way.
    const QString zorbIni = m_context.paths.nativePath(withSeparator(m_context.systemBase) +
                                                       QStringLiteral("ZORB.INI"));
    const QString section = QStringLiteral("Defaults Notebook/Scan");
    const std::pair<QLabel*, const char*> prompts[] = {{ui->lblDfltPrptContact, "Contact"},
                                                       {ui->lblDfltPrptLocation, "Location"},
                                                       {ui->lblDfltPrptComments, "Comments"}};
    for (const auto& [label, key] : prompts) {
        // An empty or missing value keeps the form's own caption.
        const QString caption = ReadSectionValue(zorbIni, section, QString::fromLatin1(key));
        if (!caption.isEmpty()) label->setText(caption);
    }

    // The automatic-assignment frame sits on the scan tab, with the other scan settings.
    ui->frmDfltAutoassign->setVisible(true);
    ui->txtDfltClient->setMaxLength(7);
    // Passwords never show on screen.
    ui->txtDfltPassword->setEchoMode(QLineEdit::Password);
    ui->txtDflt1StellixPword->setEchoMode(QLineEdit::Password);

    // Each field gets its own allowed characters from fieldKeys.
    installKeyFilter(ui->txtDfltPassword, fieldKeys(FirstLetterDigitOrExtra, QString(), true));
    installKeyFilter(ui->txtDfltClient, fieldKeys(FirstLetterOrDigit, QStringLiteral("_"), true));
    installKeyFilter(ui->txtDfltServer,
                     fieldKeys(FirstLetterDigitOrExtra, QStringLiteral("_-\\"), true));
    installKeyFilter(ui->txtDflt1StellixUserID, fieldKeys(FirstLetter, QStringLiteral("_"), true));
    installKeyFilter(ui->txtDflt1StellixPword, fieldKeys(FirstLetter, QString(), true));
    // Maps ';' to 0 and passes every other key through unchanged.
    const KeyFilter noSemicolon = [](char16_t key, int) -> char16_t {
        return key == u';' ? 0 : key;
    };
    for (QLineEdit* prompt : {ui->txtDfltContact, ui->txtDfltLocation, ui->txtDfltComments})
        installKeyFilter(prompt, noSemicolon);
    for (QLineEdit* number : {ui->txtDfltLimit, ui->txtDfltTimeout, ui->txtDfltPrptTimeout})
        installKeyFilter(number, numericKeys());

    for (QLineEdit* field : textFields(*ui)) {
        field->installEventFilter(this);
        connect(field, &QLineEdit::textChanged, this, [this] { markChanged(); });
    }
    // Each lambda captures its own index, so one handler serves all four octets.
    for (int i = 0; i < 4; ++i)
        connect(m_octets[i], &QLineEdit::textChanged, this, [this, i] { onOctetChanged(i); });
    connect(ui->txtDfltLimit, &QLineEdit::textChanged, this, &KesDefault::onLimitChanged);
    for (QCheckBox* box : {ui->chkDflt1WakeOnLAN, ui->chkDflt1Stellix, ui->chkDfltAutoassign})
        connect(box, &QCheckBox::clicked, this, [this] { markChanged(); });

    connect(ui->cmdDfltExit, &QPushButton::clicked, this, [this] { saveAndClose(); });
    connect(ui->cmdDfltCancel, &QPushButton::clicked, this, [this] { discardAndClose(); });
    connect(ui->cmdDfltHelp, &QPushButton::clicked, this, &KesDefault::showHelp);
    connect(ui->cmdDfltEditBrowse, &QPushButton::clicked, this, &KesDefault::browseEditor);
    // The help context follows the tab that is showing.
    connect(ui->tabDflt, &QTabWidget::currentChanged, this,
            [this](int tab) { m_helpContext = helpContextOfTab(tab); });

    // The scheduler tab keeps its own schedule until the save stores it.
    ui->spnDflt3DayOfWeek->setKind(ScheduleSpinner::Kind::DayOfWeek);
    ui->spnDflt3Hour->setKind(ScheduleSpinner::Kind::Hour);
    ui->spnDflt3Minute->setKind(ScheduleSpinner::Kind::Minute);
    // apply changes m_schedule first, so applySchedule enables the widgets from the new state.
    auto option = [this](QRadioButton* button, auto apply) {
        connect(button, &QRadioButton::clicked, this, [this, apply] {
            apply(m_schedule);
            markChanged();
            applySchedule();
        });
    };
    using namespace schedule;
    option(ui->optDflt3ASAP, [](ScheduleState& s) { chooseWhen(s, WhenAsap); });
    option(ui->optDflt3SetDayTime, [](ScheduleState& s) { chooseWhen(s, WhenSetDayTime); });
    option(ui->optDflt3Next24Hours, [](ScheduleState& s) { chooseDay(s, DayNext24Hours); });
    option(ui->optDflt3SelectDay, [](ScheduleState& s) { chooseDay(s, DaySelected); });
    option(ui->optDflt3Clock12Hour, [](ScheduleState& s) { chooseClock(s, false); });
    option(ui->optDflt3Clock24Hour, [](ScheduleState& s) { chooseClock(s, true); });
    // Equal values return early, so setting the spinner to its current value neither marks a
    // change nor re-applies the schedule.
    connect(ui->spnDflt3DayOfWeek, &QSpinBox::valueChanged, this, [this](int day) {
        if (m_schedule.dayOfWeek == day) return;
        m_schedule.dayOfWeek = day;
        markChanged();
        applySchedule();
    });
    // showTime sets the spinners under signal blockers, so its own updates do not come back here.
    connect(ui->spnDflt3Hour, &QSpinBox::valueChanged, this, [this](int hour) {
        if (m_schedule.hour == hour) return;
        m_schedule.hour = hour;
        markChanged();
        showTime();
    });
    connect(ui->spnDflt3Minute, &QSpinBox::valueChanged, this, [this](int minute) {
        if (m_schedule.minute == minute) return;
        m_schedule.minute = minute;
        markChanged();
        showTime();
    });
    // The analog clock changes hour and minute together, so there is no equal-value check here.
    connect(ui->clkDflt3Analog, &AnalogClock::timeEdited, this, [this](int hour, int minute) {
        m_schedule.hour = hour;
        m_schedule.minute = minute;
        markChanged();
        showTime();
    });

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
}

KesDefault::~KesDefault() = default;

void KesDefault::run() {
    exec();
}

// A spontaneous show, such as a restore from the task bar, skips load so that unsaved edits
// survive.
void KesDefault::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Opening loads the fields; the window coming back from the task bar keeps the edits.
    if (!event->spontaneous()) load();
}

// m_loading stays set while fields are filled. Their textChanged signals therefore skip
// markChanged and the octet corrections.
void KesDefault::load() {
    m_loading = true;
    DefaultsFields f = defaultsFrom(m_context.settings);
    // A server waiting for the next start is the one the notebook names.
    const QString pending =
        ServerListFile(m_context.programFolder, m_context.configFolder).pendingServer();
    // A pending server is stored unqualified here, so it is made into a UNC name before being
    // shown. The original spelling is kept for store.
    m_storedServer = pending.isEmpty() ? m_context.settings.ServerName()
                                       : SiteSettings::uncServerName(pending);
    f.server = m_storedServer.toLower();
    setFields(f);
    // This is the lower-case text as shown. store compares against it to tell whether the user
    // touched the server field.
    m_loadedServer = f.server;
    m_helpContext = helpContextOfTab(ui->tabDflt->currentIndex());
    unsetCursor();
    m_loading = false;
    m_closing = false;
    // This is cleared last, after every signal from setFields has run.
    m_context.defaultsChanged = false;
}

void KesDefault::setFields(const DefaultsFields& f) {
    ui->txtDfltPassword->setText(f.password);
    ui->txtDfltClient->setText(f.nameBase);
    ui->txtDfltServer->setText(f.server);
    for (int i = 0; i < 4; ++i)
        m_octets[i]->setText(f.octets[i]);
    ui->txtDfltLimit->setText(f.limit);
    ui->txtDfltTimeout->setText(f.timeout);
    ui->txtDfltEditor->setText(f.editor);
    ui->chkDflt1WakeOnLAN->setChecked(f.wakeOnLan);
    ui->chkDflt1Stellix->setChecked(f.stellix);
    ui->txtDflt1StellixUserID->setText(f.stellixUserId);
    ui->txtDflt1StellixPword->setText(f.stellixPassword);
    ui->txtDfltContact->setText(f.contact);
    ui->txtDfltLocation->setText(f.location);
    ui->txtDfltComments->setText(f.comments);
    ui->txtDfltPrptTimeout->setText(f.promptTimeout);
    ui->chkDfltAutoassign->setChecked(f.autoAssign);

    m_schedule = f.schedule;
    // Each pair of radio buttons is set from one schedule value, so exactly one button of each
    // pair is checked.
    ui->optDflt3ASAP->setChecked(m_schedule.when == schedule::WhenAsap);
    ui->optDflt3SetDayTime->setChecked(m_schedule.when != schedule::WhenAsap);
    ui->optDflt3Next24Hours->setChecked(m_schedule.day == schedule::DayNext24Hours);
    ui->optDflt3SelectDay->setChecked(m_schedule.day != schedule::DayNext24Hours);
    ui->optDflt3Clock12Hour->setChecked(!m_schedule.clock24Hour);
    ui->optDflt3Clock24Hour->setChecked(m_schedule.clock24Hour);
    ui->spnDflt3DayOfWeek->setValue(m_schedule.dayOfWeek);
    // applySchedule runs first, then the clock and spinners show the time and updateOk judges the
    // loaded octets.
    applySchedule();
    showTime();
    updateOk();
}

DefaultsFields KesDefault::fields() const {
    DefaultsFields f;
    f.password = ui->txtDfltPassword->text();
    f.nameBase = ui->txtDfltClient->text();
    f.server = ui->txtDfltServer->text();
    for (int i = 0; i < 4; ++i)
        f.octets[i] = m_octets[i]->text();
    f.limit = ui->txtDfltLimit->text();
    f.timeout = ui->txtDfltTimeout->text();
    f.editor = ui->txtDfltEditor->text();
    f.wakeOnLan = ui->chkDflt1WakeOnLAN->isChecked();
    f.stellix = ui->chkDflt1Stellix->isChecked();
    f.stellixUserId = ui->txtDflt1StellixUserID->text();
    f.stellixPassword = ui->txtDflt1StellixPword->text();
    f.contact = ui->txtDfltContact->text();
    f.location = ui->txtDfltLocation->text();
    f.comments = ui->txtDfltComments->text();
    f.promptTimeout = ui->txtDfltPrptTimeout->text();
    f.autoAssign = ui->chkDfltAutoassign->isChecked();
    f.schedule = m_schedule;
    return f;
}

void KesDefault::markChanged() {
    // Changes made while loading never count as edits.
    if (!m_loading) m_context.defaultsChanged = true;
}

void KesDefault::onLimitChanged(const QString& text) {
    const QString corrected = correctedLimitText(text);
    if (corrected != text) ui->txtDfltLimit->setText(corrected);
}

// The corrected text is written back, which fires textChanged again and re-enters this method with
// text that is already corrected. The caret is put at the end of the rewritten text. A correction
// that comes with a message shows it in a warning box.
void KesDefault::onOctetChanged(int index) {
    QLineEdit* octet = m_octets[index];
    if (!m_loading) {
        const OctetCorrection c = correctedOctet(octet->text());
        if (c.text != octet->text()) {
            octet->setText(c.text);
            octet->setCursorPosition(int(c.text.size()));
        }
        if (c.message)
            m_context.services.prompter.show(Prompter::Icon::Exclamation, ipAddressErrorTitle(),
                                             *c.message, Prompter::Ok, Prompter::Ok);
        // With a caret at 3, for example after typing "192", the focus jumps to the next octet
        // with its text selected. The last octet never jumps.
        if (index < 3 && octet->cursorPosition() == 3) {
            m_octets[index + 1]->setFocus();
            m_octets[index + 1]->selectAll();
        }
    }
    updateOk();
}

void KesDefault::updateOk() {
    std::array<QString, 4> texts;
    for (int i = 0; i < 4; ++i)
        texts[i] = m_octets[i]->text();
    // Exit is usable only while the four octets together make a complete address by
    // octetsComplete.
    ui->cmdDfltExit->setEnabled(octetsComplete(texts));
}

// Returns true to swallow the key. Right at the end and Left at the start of an octet move into
// the neighbour, but only when nothing is selected. Backspace and keys without a printable
// character go through. Paste is always swallowed. A dot is never typed: it moves to the next
// octet only when something stands before the caret. Among the remaining characters, only digits
// go through.
bool KesDefault::octetKey(int index, QKeyEvent* key) {
    QLineEdit* octet = m_octets[index];
    switch (key->key()) {
    case Qt::Key_Right:
        if (index < 3 && octet->cursorPosition() == octet->text().size() &&
            !octet->hasSelectedText()) {
            m_octets[index + 1]->setFocus();
            m_octets[index + 1]->setCursorPosition(0);
            return true;
        }
        return false;
    case Qt::Key_Left:
        if (index > 0 && octet->cursorPosition() == 0 && !octet->hasSelectedText()) {
            QLineEdit* previous = m_octets[index - 1];
            previous->setFocus();
            previous->setCursorPosition(int(previous->text().size()));
            return true;
        }
        return false;
    case Qt::Key_Backspace:
        return false;
    default:
        break;
    }
    if (key->matches(QKeySequence::Paste)) return true;
    const QString text = key->text();
    if (text.size() != 1 || text[0].unicode() < 32 || key->modifiers() & Qt::ControlModifier)
        return false; // not a character: Tab, Delete, Home and the like do their usual work
    const QChar c = text[0];
    if (c == u'.') {
        const int caret =
            octet->hasSelectedText() ? octet->selectionStart() : octet->cursorPosition();
        if (index < 3 && caret > 0) {
            m_octets[index + 1]->setFocus();
            m_octets[index + 1]->selectAll();
        }
        return true;
    }
    return !(c >= u'0' && c <= u'9');
}

bool KesDefault::eventFilter(QObject* watched, QEvent* event) {
    auto* edit = qobject_cast<QLineEdit*>(watched);
    // After a mouse click the caret lands once focus has arrived, so the selection is deferred to
    // the next event loop pass. Keyboard focus can select at once.
    if (edit && event->type() == QEvent::FocusIn) {
        if (static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason)
            // After the click that gave the focus has placed the cursor.
            QTimer::singleShot(0, edit, &QLineEdit::selectAll);
        else
            edit->selectAll();
    } else if (edit && event->type() == QEvent::KeyPress) {
        // Key presses are handled only for the four octets; other text fields fall through.
        for (int i = 0; i < 4; ++i)
            if (edit == m_octets[i]) return octetKey(i, static_cast<QKeyEvent*>(event));
    }
    return QDialog::eventFilter(watched, event);
}

void KesDefault::applySchedule() {
    // The schedule's enabled parts and captions come from the scheduler rules for the Defaults
    // kind, using whether the Stellix setting is 1.
    const ScheduleView view =
        scheduleView(SchedulerKind::Defaults, m_schedule, m_context.settings.StellixEnabled() == 1);
    ui->frmDflt3DefaultSchedule->setEnabled(view.scheduleFrame);
    ui->optDflt3ASAP->setEnabled(view.asapOption);
    ui->optDflt3SetDayTime->setEnabled(view.setDayTimeOption);
    ui->frmDflt3DayTime->setEnabled(view.dayAndTime);
    ui->optDflt3Next24Hours->setText(view.next24HoursCaption);
    ui->optDflt3SelectDay->setText(view.selectDayCaption);
    ui->spnDflt3DayOfWeek->setEnabled(view.daySpinner);
    ui->lblDflt3DayOfWk->setEnabled(view.dayLabel);
    ui->lblDflt3DayOfWkName->setEnabled(view.dayLabel);
    ui->lblDflt3DayOfWkName->setText(weekdayName(m_schedule.dayOfWeek));
    ui->clkDflt3Digital->set24Hour(view.digital24Hour);
}

void KesDefault::showTime() {
    // The blockers stop the value handlers from re-marking changes and re-entering showTime while
    // both clocks are updated.
    const QSignalBlocker hour(ui->spnDflt3Hour);
    const QSignalBlocker minute(ui->spnDflt3Minute);
    ui->spnDflt3Hour->setValue(m_schedule.hour);
    ui->spnDflt3Minute->setValue(m_schedule.minute);
    ui->clkDflt3Analog->setTime(m_schedule.hour, m_schedule.minute);
    ui->clkDflt3Digital->setTime(m_schedule.hour, m_schedule.minute);
}

void KesDefault::browseEditor() {
    const QString current = ui->txtDfltEditor->text();
    // The file dialog starts from the current editor path in native form, or with no start path
    // when the field is empty.
    const std::optional<QString> chosen = m_context.services.files.openFile(
        editorFileTitle(), editorFileFilter(), QString(),
        current.isEmpty() ? QString() : m_context.paths.nativePath(current));
    if (!chosen) return;
    const QFileInfo info(*chosen);
    // Anything that is not an existing executable file gets a warning, and the field stays as it
    // was.
    if (!info.isFile() || !info.isExecutable()) {
        m_context.services.prompter.show(Prompter::Icon::Exclamation, defaultsTitle(),
                                         editorNotAProgramMessage(*chosen), Prompter::Ok,
                                         Prompter::Ok);
        return;
    }
    ui->txtDfltEditor->setText(*chosen);
}

void KesDefault::showHelp() {
    m_context.services.browser.showHelp(m_context.helpFile(),
                                        helpTopicOfTab(ui->tabDflt->currentIndex()));
}

// Cancel, or any answer other than Yes or No, keeps the notebook open and returns false. No closes
// without storing. Yes stores, then closes with Accepted.
bool KesDefault::saveAndClose() {
    if (m_context.defaultsChanged) {
        const Prompter::Button answer = m_context.services.prompter.show(
            Prompter::Icon::Question, defaultsExitTitle(), saveChangesQuestion(),
            Prompter::Yes | Prompter::No | Prompter::Cancel, Prompter::Yes);
        if (answer != Prompter::Yes && answer != Prompter::No) return false;
        if (answer == Prompter::Yes) store();
    }
    // With m_closing set, closeEvent accepts at once instead of asking again.
    m_closing = true;
    done(QDialog::Accepted);
    return true;
}

// Returns false only when the engine reports the settings as damaged, after the severe termination
// has started. Failing to write the server list only shows a warning.
bool KesDefault::store() {
    DefaultsFields f = fields();
    // The name is shown in lower case; left as shown, it is stored as it was spelt.
    if (f.server == m_loadedServer) f.server = m_storedServer;
    // The choice gives the name to store now and any server that waits for the next start.
    const ServerChoice server = chooseServerName(f.server, m_context.settings.ServerName());
    storeDefaults(f, m_context.settings, server.stored);
    const std::int32_t status =
        m_context.reporter.report(m_context.engine.PutINIFile(m_context.settings));
    if (status == EngineCode::SettingsDamaged) {
        severeTermination(m_context, Location::DefaultsSave,
                          QStringLiteral("Could not save or close ZBCLIENT.INI."));
        return false;
    }

    ServerListFile list(m_context.programFolder, m_context.configFolder);
    const bool pendingBefore = !list.pendingServer().isEmpty();
    if (!list.setPendingServer(server.pending)) {
        m_context.services.prompter.show(Prompter::Icon::Exclamation, QStringLiteral("Kestrane"),
                                         serverListFailedText(), Prompter::Ok, Prompter::Ok);
    } else if (!server.pending.isEmpty() &&
               (!pendingBefore || bareServerName(f.server).compare(bareServerName(m_loadedServer),
                                                                   Qt::CaseInsensitive) != 0)) {
        m_context.services.prompter.show(Prompter::Icon::Information, defaultsTitle(),
                                         pendingServerMessage(server.pending), Prompter::Ok,
                                         Prompter::Ok);
    }
    return true;
}

// The default answer is No, and only Yes closes the notebook, rejecting it without storing.
bool KesDefault::discardAndClose() {
    if (m_context.defaultsChanged) {
        const Prompter::Button answer = m_context.services.prompter.show(
            Prompter::Icon::Question, defaultsExitTitle(), discardChangesQuestion(),
            Prompter::Yes | Prompter::No, Prompter::No);
        if (answer != Prompter::Yes) return false;
    }
    m_closing = true;
    QDialog::reject();
    return true;
}

// Escape and other rejects go through the discard question instead of closing at once.
void KesDefault::reject() {
    discardAndClose();
}

void KesDefault::closeEvent(QCloseEvent* event) {
    // A close that this notebook started itself, or a close while hidden, passes. Otherwise
    // closing the window behaves like Exit.
    if (m_closing || !isVisible()) {
        event->accept();
        return;
    }
    if (saveAndClose())
        event->accept();
    else
        event->ignore();
}

void installDefaults(ConsoleContext& context, KesSite& site) {
    // One notebook is made per site, parented to it, and reused for every Defaults command.
    auto* panel = new KesDefault(context, &site);
    QObject::connect(&site, &KesSite::commandRequested, panel, [panel](SiteCommand command) {
        if (command == SiteCommand::Defaults) panel->run();
    });
    site.setCommandBuilt(SiteCommand::Defaults, true);
}

} // namespace kes
