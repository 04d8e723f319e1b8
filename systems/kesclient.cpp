/*
 * Edits one system, or several at once, through a ClientNotebook that holds the values shown, the
 * changed fields and the saving. showView copies the notebook's view into the widgets with
 * m_showing set, and each wired signal either writes the user's edit back into the view and marks
 * its field changed, or calls a notebook method and shows the whole view again. The m_showing
 * guard keeps the dialog's own widget updates from being taken for edits. OK, Cancel, Escape and
 * closing the window all go through ok() or cancel(), which set m_closing before the dialog really
 * closes. The functions at the end take the systems selected in the site window's tree, fill a
 * notebook, run the dialog modally and refill the trees unless the program has ended.
 */
#include "systems/kesclient.h"

#include "ui_kesclient.h"

#include "console/busycursor.h"
#include "console/kessite.h"
#include "console/keyfilters.h"
#include "tools/disposalcertificates.h"
#include "tools/kesbrowse.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QTreeView>
#include <QUrl>

namespace kes {

namespace {

// Maps the notebook's three-state tick to Qt's check state. Off, and any value not listed in the
// switch, falls through to Unchecked.
Qt::CheckState checkState(Tick tick) {
    switch (tick) {
    case Tick::On:
        return Qt::Checked;
    case Tick::Mixed:
        return Qt::PartiallyChecked;
    case Tick::Off:
        break;
    }
    return Qt::Unchecked;
}

// Writes only when the text differs, because QLineEdit::setText also clears the selection and
// moves the cursor to the end. Showing the view again therefore leaves an unchanged field exactly
// as the user left it.
void setText(QLineEdit* edit, const QString& text) {
    if (edit->text() != text) edit->setText(text);
}

// Same rule for the multi-line memo boxes: an unchanged box keeps its text, cursor and undo
// history.
void setText(QPlainTextEdit* edit, const QString& text) {
    if (edit->toPlainText() != text) edit->setPlainText(text);
}

// Rebuilds the items only when they differ from the wanted list, so showing the view again does
// not clear and refill every combo box. The current index is set every time; a current of -1
// leaves the box showing no choice.
void setList(QComboBox* box, const ChoiceList& list) {
    QStringList shown;
    for (int i = 0; i < box->count(); ++i)
        shown << box->itemText(i);
    if (shown != list.items) {
        box->clear();
        box->addItems(list.items);
    }
    box->setCurrentIndex(list.current);
}

// The extra characters of the parameter values.
const QString kParameterExtras = QStringLiteral(",._\";:'@#~[]{}+-()*&^%$\u00A3!\u00AC`\\/? ");

// The location, contact and comment memos are cut to this many characters as the user types.
constexpr int kMaxMemo = 255;

} // namespace

// The order matters: setupUi must create the widgets before m_octets and the tri-state setup can
// refer to them. wire() connects every signal before showView() fills the widgets, and showView's
// m_showing guard keeps those first updates from counting as edits.
KesClient::KesClient(ConsoleContext& context, ClientNotebook& notebook, QWidget* parent)
    : QDialog(parent), m_context(context), m_notebook(notebook),
      ui(std::make_unique<Ui::KesClient>()) {
    ui->setupUi(this);
    // Index order 0 to 3 is the order of the address. octetKey uses it to move focus to the next
    // octet when '.' is typed, and octetChanged uses it to pick the view's octet.
    m_octets = {ui->txtClnt1SubnetAddressOctet0, ui->txtClnt1SubnetAddressOctet1,
                ui->txtClnt1SubnetAddressOctet2, ui->txtClnt1SubnetAddressOctet3};
    const bool several = m_notebook.several();
    // With several systems, each check box gets a third, partial state so that it can show values
    // that differ between them. The Overwrite All box stays two-state because showView sets it
    // from a plain bool.
    for (QCheckBox* box : findChildren<QCheckBox*>())
        box->setTristate(several && box != ui->chkClnt5OverwriteAll);
    ui->spnClnt5DayOfWk->setSteps(dayOfWeekUp, dayOfWeekDown);
    ui->spnClnt5Hour->setSteps(hourUp, hourDown);
    ui->spnClnt5Minute->setSteps(minuteUp, minuteDown);
    // The power-restore list is filled once here. showView only picks its current row.
    ui->lstClnt3KOVAList->addItems(powerRestoreItems());
    ui->tabClnt->setCurrentIndex(0);
    wire();
    // storedSystem returns 0 unless exactly one existing, already stored system is open. So the
    // certificate button is enabled only for such a system, and only when the engine holds
    // certificates for it.
    const std::int32_t system = storedSystem();
    ui->cmdClnt1Certificate->setEnabled(system != 0 &&
                                        hasCertificates(m_context.engine, system));
    showView();
}

KesClient::~KesClient() = default;

// ---- Showing ----------------------------------------------------------------------------

void KesClient::showView() {
    // Every widget update below would otherwise fire the handlers set up in wire() and mark fields
    // changed. The flag is cleared again at the end, after showSchedule has restored it to true.
    m_showing = true;
    // Read-only here. The handlers take the view by reference from the notebook again, so edits
    // always land in the notebook's own copy.
    const ClientView& v = m_notebook.view();
    setWindowTitle(m_notebook.title());

    setText(ui->txtClnt0Name, v.name);
    setText(ui->txtClnt0Address, v.address);
    setText(ui->txtClnt0Serial, v.serial);
    // Name, address and serial number are enabled or disabled together, by the one identityEnabled
    // flag.
    for (QLineEdit* edit : {ui->txtClnt0Name, ui->txtClnt0Address, ui->txtClnt0Serial})
        edit->setEnabled(v.identityEnabled);
    setText(ui->txtClnt0Model, v.model);
    setText(ui->txtClnt0Location, v.location);
    setText(ui->txtClnt0Contact, v.contact);
    setText(ui->txtClnt0Comment, v.comment);
    ui->lblClnt0Contact->setText(v.contactCaption);
    ui->lblClnt0Location->setText(v.locationCaption);
    ui->lblClnt0Comment->setText(v.commentCaption);
    ui->chkClnt0Disabled->setCheckState(checkState(v.disabled));
    ui->chkClnt0NotZORBControlled->setCheckState(checkState(v.notControlled));

    setList(ui->cmbClnt1Card, v.card);
    setList(ui->cmbClnt1Video, v.video);
    setText(ui->txtClnt1RAM, v.ram);
    setText(ui->txtClnt1HDD, v.hdd);
    ui->chkClnt1RAIDDetected->setCheckState(checkState(v.raid));
    // The first octet decides for all four. When it holds the Mixed marker, each octet allows four
    // characters instead of the three needed for 0 to 255.
    const bool mixedOctets = v.octets[0] == NotebookText::Mixed;
    for (std::size_t i = 0; i < 4; ++i) {
        m_octets[i]->setMaxLength(mixedOctets ? 4 : 3);
        setText(m_octets[i], v.octets[i]);
    }
    ui->chkClnt1ServProc->setCheckState(checkState(v.servProc));
    setList(ui->cmbClnt1ServProcType, v.servProcType);
    setText(ui->txtClnt1ServProcFile, v.servProcFile);
    ui->lblClnt1Firmware->setText(v.firmware);
    ui->labClnt1Firmware->setVisible(v.firmwareShown);
    ui->lblClnt1Firmware->setVisible(v.firmwareShown);

    setList(ui->cmbClnt2Protocol, v.protocol);
    ui->frmClnt2Protocol->setEnabled(v.protocolOffered);
    setList(ui->cmbClnt2Profile, v.profile);
    setText(ui->txtClnt2ReqProfileName, v.requestedName);
    setText(ui->txtClnt2ReqProfileDate, v.requestedDate);
    setText(ui->txtClnt2Name, v.personality);
    setText(ui->txtClnt2Current, v.status);
    ui->txtClnt2Current->setEnabled(v.statusEnabled);
    setText(ui->txtClnt2Update, v.lastUpdate);
    ui->txtClnt2Update->setEnabled(v.lastUpdateEnabled);
    ui->chkClnt2Mark->setCheckState(checkState(v.mark));

    setText(ui->txtClnt3BIOS, v.biosLevel);
    ui->labClnt3ECText->setText(v.ecLevel);
    ui->chkClnt3BIOSUpdate->setCheckState(checkState(v.biosUpdate));
    ui->chkClnt3BIOSUpdate->setEnabled(v.biosUpdateEnabled);
    setList(ui->cmbClnt3BIOSUpdate, v.biosImage);
    setList(ui->cmbClnt3BIOSLanguage, v.biosLanguage);
    ui->chkClnt3ECUpdate->setCheckState(checkState(v.ecUpdate));
    ui->chkClnt3ECUpdate->setEnabled(v.ecUpdateEnabled);
    setList(ui->cmbClnt3ECUpdate, v.ecImage);
    ui->chkClnt3CMOSUpdate->setCheckState(checkState(v.cmosUpdate));
    ui->chkClnt3CMOSUpdate->setEnabled(v.cmosEnabled);
    ui->cmdClnt3CMOSBrowse->setEnabled(v.cmosEnabled);
    setText(ui->txtClnt3CMOSUpdate, v.cmosFile);
    ui->chkClnt3BIOSPwordUpdate->setCheckState(checkState(v.biosPasswordUpdate));
    setText(ui->txtClnt3BIOSPwd, v.biosPassword);
    ui->chkClnt3PwrOnPwordUpdate->setCheckState(checkState(v.powerOnPasswordUpdate));
    setText(ui->txtClnt3PwrOnPwd, v.powerOnPassword);
    // A mixed marker is shown as itself, not masked.
    ui->txtClnt3BIOSPwd->setEchoMode(v.biosPassword == NotebookText::Mixed ? QLineEdit::Normal
                                                                           : QLineEdit::Password);
    ui->txtClnt3PwrOnPwd->setEchoMode(
        v.powerOnPassword == NotebookText::Mixed ? QLineEdit::Normal : QLineEdit::Password);
    ui->frmClnt3Maintenance->setEnabled(v.maintenanceEnabled);
    ui->chkClnt3MaintUpdate->setCheckState(checkState(v.maintUpdate));
    setText(ui->txtClnt3MaintUpdate, v.maintFile);
    ui->chkClnt3KOVAUpdate->setCheckState(checkState(v.powerRestore));
    // The backup and restore choices and the list are usable only when the tick is fully On. A
    // Mixed or Off tick disables them.
    const bool restoreOn = v.powerRestore == Tick::On;
    for (QWidget* w :
         std::initializer_list<QWidget*>{ui->optClnt3KOVABackup, ui->optClnt3KOVARestore,
                                         ui->lstClnt3KOVAList, ui->lblClnt3KOVAList})
        w->setEnabled(restoreOn);
    // A checked button in an auto-exclusive group cannot be unchecked by setChecked(false).
    // Exclusivity is therefore lifted while both buttons are set, so that option 0 can leave both
    // unchecked, and then turned back on for the user's clicks.
    ui->optClnt3KOVABackup->setAutoExclusive(false);
    ui->optClnt3KOVARestore->setAutoExclusive(false);
    ui->optClnt3KOVABackup->setChecked(v.powerRestoreOption == 1);
    ui->optClnt3KOVARestore->setChecked(v.powerRestoreOption == 2);
    ui->optClnt3KOVABackup->setAutoExclusive(true);
    ui->optClnt3KOVARestore->setAutoExclusive(true);
    // Row -1 clears the selection when restore is not On. The currentRowChanged handler ignores
    // row -1 as well as anything that happens while m_showing is set.
    ui->lstClnt3KOVAList->setCurrentRow(restoreOn ? v.powerRestoreEntry : -1);
    ui->chkClnt3RunDiagnostics->setCheckState(checkState(v.diagnostics));
    setText(ui->txtClnt3Diagnostics, v.diagnosticsFile);

    // Parameters are shown eight to a page. Row r of page p shows parameter p*8+r; for example,
    // page 2, row 3 shows parameter 19. The row widgets are found by their object names ending in
    // 0 to 7.
    const int page = v.parameterPage;
    ui->spnClnt4Parms->setValue(page);
    for (int row = 0; row < 8; ++row) {
        const int parameter = page * 8 + row;
        findChild<QLabel*>(QStringLiteral("lblClnt4Parm%1").arg(row))
            ->setText(v.parameterNames[std::size_t(parameter)]);
        setText(findChild<QLineEdit*>(QStringLiteral("txtClnt4Value%1").arg(row)),
                v.parameters[std::size_t(parameter)]);
        findChild<QPushButton*>(QStringLiteral("cmdClnt4Describe%1").arg(row))
            ->setText(describeCaption(parameter));
    }

    // A plain setChecked, because this box was left two-state in the constructor.
    ui->chkClnt5OverwriteAll->setChecked(v.overwriteAll);
    ui->chkClnt5OverwriteAll->setEnabled(v.overwriteAllEnabled);
    // showSchedule saves and restores m_showing itself, so calling it here keeps the flag set
    // until the line below clears it.
    showSchedule();
    m_showing = false;
}

// Shows the schedule options from a copy of the notebook's schedule. It runs on its own after
// schedule edits and also from inside showView.
void KesClient::showSchedule() {
    ScheduleState shown = m_notebook.schedule();
    chooseUse(shown, shown.use); // "once" never shows a repeat
    const ScheduleView view = m_notebook.scheduleView();
    // The flag is saved, not just cleared at the end. Called from showView, the flag stays true;
    // called after a schedule edit, it goes back to false.
    const bool wasShowing = m_showing;
    m_showing = true;
    ui->optClnt5UseDefault->setChecked(shown.use == schedule::UseDefault);
    ui->optClnt5UseScheduleOnce->setChecked(shown.use == schedule::UseOnce);
    ui->optClnt5UseScheduleAlways->setChecked(shown.use == schedule::UseAlways);
    ui->optClnt5DontForceRestart->setChecked(shown.forcedRestart == schedule::DontForceShutdown);
    ui->optClnt5RestartOpSys->setChecked(shown.forcedRestart == schedule::RestartOperatingSystem);
    ui->optClnt5PowerOff->setChecked(shown.forcedRestart == schedule::TurnPowerOff);
    ui->optClnt5ASAP->setChecked(shown.when == schedule::WhenAsap);
    ui->optClnt5SetDayTime->setChecked(shown.when == schedule::WhenSetDayTime);
    ui->optClnt5Repeat->setChecked(shown.when == schedule::WhenRepeat);
    ui->optClnt5Next24Hours->setChecked(shown.day == schedule::DayNext24Hours);
    ui->optClnt5SelectDay->setChecked(shown.day == schedule::DaySelected);
    ui->optClnt5Clock12Hour->setChecked(!shown.clock24Hour);
    ui->optClnt5Clock24Hour->setChecked(shown.clock24Hour);
    ui->spnClnt5DayOfWk->setValue(shown.dayOfWeek);
    ui->lblClnt5DayOfWk->setText(weekdayName(shown.dayOfWeek));
    ui->spnClnt5Hour->setValue(shown.hour);
    ui->spnClnt5Minute->setValue(shown.minute);
    // Both clocks follow the hour and minute spinners. Only the digital clock takes the 12- or
    // 24-hour display, from scheduleView.
    ui->clkClnt5Analog->setTime(shown.hour, shown.minute);
    ui->clkClnt5Digital->setTime(shown.hour, shown.minute);
    ui->clkClnt5Digital->set24Hour(view.digital24Hour);

    // Each frame and its buttons are enabled together from the flags of scheduleView, so a
    // disabled frame never leaves a child button clickable.
    ui->frmClnt5UseScheduler->setEnabled(view.useFrame);
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui->optClnt5UseDefault, ui->optClnt5UseScheduleOnce, ui->optClnt5UseScheduleAlways})
        w->setEnabled(view.useFrame);
    ui->frmClnt5ForcedRestart->setEnabled(view.forcedShutdown);
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui->optClnt5DontForceRestart, ui->optClnt5RestartOpSys, ui->optClnt5PowerOff})
        w->setEnabled(view.forcedShutdown);
    ui->frmClnt5ClientSchedule->setEnabled(view.scheduleFrame);
    ui->optClnt5ASAP->setEnabled(view.asapOption);
    ui->optClnt5SetDayTime->setEnabled(view.setDayTimeOption);
    ui->optClnt5Repeat->setEnabled(view.repeatOption);
    ui->frmClnt5SchedDay->setEnabled(view.dayAndTime);
    ui->frmClnt5SchedTime->setEnabled(view.dayAndTime);
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui->optClnt5Next24Hours, ui->optClnt5SelectDay, ui->optClnt5Clock12Hour,
             ui->optClnt5Clock24Hour, ui->spnClnt5Hour, ui->spnClnt5Minute, ui->lblClnt5Hour,
             ui->lblClnt5Minute, ui->clkClnt5Analog})
        w->setEnabled(view.dayAndTime);
    ui->spnClnt5DayOfWk->setEnabled(view.daySpinner);
    ui->labClnt5Day->setEnabled(view.dayLabel);
    ui->lblClnt5DayOfWk->setEnabled(view.dayLabel);
    ui->optClnt5Next24Hours->setText(view.next24HoursCaption);
    ui->optClnt5SelectDay->setText(view.selectDayCaption);
    m_showing = wasShowing;
}

// ---- Wiring -----------------------------------------------------------------------------

void KesClient::wire() {
    // Each group connects its own widgets. All of them must run before the constructor's first
    // showView.
    wireTexts();
    wireTicks();
    wireLists();
    wireMaintenance();
    wireParameters();
    wireSchedule();
    wireButtons();
}

void KesClient::wireTexts() {
    ClientView& v = m_notebook.view();
    // The key filters limit what can be typed. The address takes hex keys, and the name, serial,
    // model and BIOS password must start with a letter or digit.
    installKeyFilter(ui->txtClnt0Address, hexKeys());
    installKeyFilter(ui->txtClnt0Name, fieldKeys(FirstLetterOrDigit, QStringLiteral("_"), true));
    for (QLineEdit* e : {ui->txtClnt0Serial, ui->txtClnt0Model, ui->txtClnt3BIOSPwd})
        installKeyFilter(e, fieldKeys(FirstLetterOrDigit, QString(), true));
    installKeyFilter(ui->txtClnt3PwrOnPwd, fieldKeys(FirstLetter, QString(), true));
    installKeyFilter(ui->txtClnt1RAM, numericKeys());
    installKeyFilter(ui->txtClnt1HDD, numericKeys());
    // These fields only show values the notebook supplies, so they get no edit handler below.
    for (QLineEdit* e : {ui->txtClnt2Current, ui->txtClnt2ReqProfileName,
                         ui->txtClnt2ReqProfileDate, ui->txtClnt3BIOS, ui->txtClnt2Update})
        e->setReadOnly(true);

    // One handler per line edit, given a pointer to the view member it writes. Outside showView it
    // stores the new text in the notebook's view and marks the field changed.
    const auto line = [this](QLineEdit* edit, QString ClientView::*member, Field field) {
        connect(edit, &QLineEdit::textChanged, this, [this, member, field](const QString& text) {
            if (m_showing) return;
            m_notebook.view().*member = text;
            m_notebook.markChanged(field);
        });
    };
    line(ui->txtClnt0Address, &ClientView::address, Field::Address);
    line(ui->txtClnt0Name, &ClientView::name, Field::Name);
    line(ui->txtClnt0Serial, &ClientView::serial, Field::Serial);
    line(ui->txtClnt0Model, &ClientView::model, Field::Model);
    line(ui->txtClnt1ServProcFile, &ClientView::servProcFile, Field::ServProcFile);
    line(ui->txtClnt2Name, &ClientView::personality, Field::Personality);
    line(ui->txtClnt3BIOSPwd, &ClientView::biosPassword, Field::BiosPassword);
    line(ui->txtClnt3PwrOnPwd, &ClientView::powerOnPassword, Field::PowerOnPassword);
    // Typing into a password field masks it again. showView shows the Mixed marker unmasked, and
    // this hides the user's own text once they start replacing it.
    connect(ui->txtClnt3BIOSPwd, &QLineEdit::textEdited, this,
            [this] { ui->txtClnt3BIOSPwd->setEchoMode(QLineEdit::Password); });
    connect(ui->txtClnt3PwrOnPwd, &QLineEdit::textEdited, this,
            [this] { ui->txtClnt3PwrOnPwd->setEchoMode(QLineEdit::Password); });

    // Editing a file name also marks its tick field changed, so the notebook sees the tick and the
    // file as changed together.
    const auto fileLine = [this](QLineEdit* edit, QString ClientView::*member, Field tick,
                                 Field file) {
        connect(edit, &QLineEdit::textChanged, this,
                [this, member, tick, file](const QString& text) {
                    if (m_showing) return;
                    m_notebook.view().*member = text;
                    m_notebook.markChanged(tick);
                    m_notebook.markChanged(file);
                });
    };
    fileLine(ui->txtClnt3CMOSUpdate, &ClientView::cmosFile, Field::CmosUpdate, Field::CmosFile);
    fileLine(ui->txtClnt3MaintUpdate, &ClientView::maintFile, Field::MaintUpdate, Field::MaintFile);
    fileLine(ui->txtClnt3Diagnostics, &ClientView::diagnosticsFile, Field::Diagnostics,
             Field::DiagnosticsFile);

    // Memo text longer than kMaxMemo is cut back under the guard, so the shortened text does not
    // come back as a second edit. For example, pasting 300 characters keeps the first 255, places
    // the cursor at the end and stores those 255 in the view.
    const auto memo = [this](QPlainTextEdit* edit, QString ClientView::*member, Field field) {
        connect(edit, &QPlainTextEdit::textChanged, this, [this, edit, member, field] {
            if (m_showing) return;
            QString text = edit->toPlainText();
            if (text.size() > kMaxMemo) {
                text.truncate(kMaxMemo);
                m_showing = true;
                edit->setPlainText(text);
                edit->moveCursor(QTextCursor::End);
                m_showing = false;
            }
            m_notebook.view().*member = text;
            m_notebook.markChanged(field);
        });
    };
    memo(ui->txtClnt0Location, &ClientView::location, Field::Location);
    memo(ui->txtClnt0Contact, &ClientView::contact, Field::Contact);
    memo(ui->txtClnt0Comment, &ClientView::comment, Field::Comment);

    // ramShown may rewrite what was typed. When it does, setText fires this handler again with the
    // rewritten text, which then equals its own ramShown form and is stored. Only the normalised
    // text ever reaches the view.
    connect(ui->txtClnt1RAM, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (m_showing) return;
        const QString shown = ClientNotebook::ramShown(text);
        if (shown != text) {
            ui->txtClnt1RAM->setText(shown);
            return;
        }
        m_notebook.view().ram = text;
        m_notebook.markChanged(Field::Ram);
    });
    // Same two-pass rule as RAM, but diskShown is asked of this notebook rather than of the class.
    connect(ui->txtClnt1HDD, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (m_showing) return;
        const QString shown = m_notebook.diskShown(text);
        if (shown != text) {
            ui->txtClnt1HDD->setText(shown);
            return;
        }
        m_notebook.view().hdd = text;
        m_notebook.markChanged(Field::Hdd);
    });

    // Key presses on the octets go through eventFilter and octetKey before the line edit sees
    // them. Text changes go to octetChanged with the octet's index.
    for (std::size_t i = 0; i < m_octets.size(); ++i) {
        m_octets[i]->installEventFilter(this);
        connect(m_octets[i], &QLineEdit::textChanged, this, [this, i] { octetChanged(int(i)); });
    }
    (void)v;
}

void KesClient::wireTicks() {
    // A click does not keep Qt's own next check state. The notebook's clickedTick picks the next
    // tick from the stored one, and the box is then set to that tick under the guard so the change
    // is not taken as a new edit.
    const auto tick = [this](QCheckBox* box, Tick ClientView::*member, Field field) {
        connect(box, &QCheckBox::clicked, this, [this, box, member, field] {
            if (m_showing) return;
            ClientView& v = m_notebook.view();
            v.*member = m_notebook.clickedTick(v.*member);
            m_notebook.markChanged(field);
            m_showing = true;
            box->setCheckState(checkState(v.*member));
            m_showing = false;
        });
    };
    tick(ui->chkClnt0Disabled, &ClientView::disabled, Field::Disabled);
    tick(ui->chkClnt0NotZORBControlled, &ClientView::notControlled, Field::NotControlled);
    tick(ui->chkClnt1ServProc, &ClientView::servProc, Field::ServProc);
    tick(ui->chkClnt2Mark, &ClientView::mark, Field::Mark);
    tick(ui->chkClnt3BIOSUpdate, &ClientView::biosUpdate, Field::BiosUpdate);
    tick(ui->chkClnt3ECUpdate, &ClientView::ecUpdate, Field::EcUpdate);
    tick(ui->chkClnt3CMOSUpdate, &ClientView::cmosUpdate, Field::CmosUpdate);
    tick(ui->chkClnt3MaintUpdate, &ClientView::maintUpdate, Field::MaintUpdate);
    tick(ui->chkClnt3RunDiagnostics, &ClientView::diagnostics, Field::Diagnostics);
    tick(ui->chkClnt3BIOSPwordUpdate, &ClientView::biosPasswordUpdate, Field::BiosPasswordUpdate);
    tick(ui->chkClnt3PwrOnPwordUpdate, &ClientView::powerOnPasswordUpdate,
         Field::PowerOnPasswordUpdate);
    // The RAID tick goes through setRaid and then shows the whole view again, so anything else
    // setRaid changes in the view appears at once.
    connect(ui->chkClnt1RAIDDetected, &QCheckBox::clicked, this, [this] {
        if (m_showing) return;
        m_notebook.setRaid(m_notebook.clickedTick(m_notebook.view().raid));
        showView();
    });
}

void KesClient::wireLists() {
    // QComboBox::activated fires only for the user's choice, not for setCurrentIndex, so setList
    // in showView cannot trigger these handlers. The guard is kept all the same.
    const auto list = [this](QComboBox* box, ChoiceList ClientView::*member, Field field) {
        connect(box, &QComboBox::activated, this, [this, member, field](int index) {
            if (m_showing) return;
            (m_notebook.view().*member).current = index;
            m_notebook.markChanged(field);
        });
    };
    list(ui->cmbClnt1Card, &ClientView::card, Field::Card);
    list(ui->cmbClnt1Video, &ClientView::video, Field::Video);
    list(ui->cmbClnt1ServProcType, &ClientView::servProcType, Field::ServProcType);
    list(ui->cmbClnt2Protocol, &ClientView::protocol, Field::Protocol);
    list(ui->cmbClnt3BIOSLanguage, &ClientView::biosLanguage, Field::BiosLanguage);
    // Choosing a BIOS or EC image goes through the notebook and shows the whole view again,
    // instead of only storing the index.
    connect(ui->cmbClnt3BIOSUpdate, &QComboBox::activated, this, [this](int index) {
        if (m_showing) return;
        m_notebook.chooseBiosImage(index);
        showView();
    });
    connect(ui->cmbClnt3ECUpdate, &QComboBox::activated, this, [this](int index) {
        if (m_showing) return;
        m_notebook.chooseEcImage(index);
        showView();
    });
    // chooseProfile can end the program. The dialog then sets m_closing and closes as Rejected, so
    // reject() closes at once without asking the Cancel question.
    connect(ui->cmbClnt2Profile, &QComboBox::activated, this, [this](int index) {
        if (m_showing) return;
        m_notebook.chooseProfile(index);
        if (m_context.ended) {
            m_closing = true;
            done(QDialog::Rejected);
            return;
        }
        showView();
    });
}

void KesClient::wireMaintenance() {
    // The power-restore tick, its two options and the list entry are all changed through the
    // notebook, with the whole view shown again after each.
    connect(ui->chkClnt3KOVAUpdate, &QCheckBox::clicked, this, [this] {
        if (m_showing) return;
        m_notebook.setPowerRestore(m_notebook.clickedTick(m_notebook.view().powerRestore));
        showView();
    });
    // Options 1 and 2 are the same numbers that showView checks to tick the backup and restore
    // buttons.
    connect(ui->optClnt3KOVABackup, &QRadioButton::clicked, this, [this] {
        if (m_showing) return;
        m_notebook.choosePowerRestoreOption(1);
        showView();
    });
    connect(ui->optClnt3KOVARestore, &QRadioButton::clicked, this, [this] {
        if (m_showing) return;
        m_notebook.choosePowerRestoreOption(2);
        showView();
    });
    // A cleared list (row -1) and option 0, with neither backup nor restore chosen, store no
    // entry.
    connect(ui->lstClnt3KOVAList, &QListWidget::currentRowChanged, this, [this](int row) {
        if (m_showing || row < 0) return;
        if (m_notebook.view().powerRestoreOption == 0) return;
        m_notebook.choosePowerRestoreEntry(row);
        showView();
    });
}

void KesClient::wireParameters() {
    // Each row's handler works out its parameter from the page that is current when the edit
    // happens, so the same eight boxes serve every page. For example, typing in row 5 on page 1
    // writes parameter 13.
    for (int row = 0; row < 8; ++row) {
        auto* edit = findChild<QLineEdit*>(QStringLiteral("txtClnt4Value%1").arg(row));
        installKeyFilter(edit, fieldKeys(FirstLetterDigitOrExtra, kParameterExtras, false));
        connect(edit, &QLineEdit::textChanged, this, [this, row](const QString& text) {
            if (m_showing) return;
            const int parameter = m_notebook.view().parameterPage * 8 + row;
            m_notebook.view().parameters[std::size_t(parameter)] = text;
            m_notebook.markChanged(parameterField(parameter));
        });
        connect(findChild<QPushButton*>(QStringLiteral("cmdClnt4Describe%1").arg(row)),
                &QPushButton::clicked, this, [this, row] { describe(row); });
    }
    // Turning the page goes through pageParameters, and showView then refills all eight rows under
    // the guard.
    connect(ui->spnClnt4Parms, &QSpinBox::valueChanged, this, [this](int page) {
        if (m_showing) return;
        m_notebook.pageParameters(page);
        showView();
    });
}

// Shows the parameter's description, falling back to its name, and shows nothing when both are
// empty.
void KesClient::describe(int row) {
    const int parameter = m_notebook.view().parameterPage * 8 + row;
    QString name = m_notebook.view().parameterNames[std::size_t(parameter)];
    QString text = m_notebook.parameterDescription(parameter);
    if (text.isEmpty()) text = name;
    if (text.isEmpty()) return;
    m_context.services.prompter.show(Prompter::Icon::Information, NotebookText::Title, text,
                                     Prompter::Ok, Prompter::Ok);
}

// All schedule edits end here: the notebook takes the whole changed state with the group of fields
// it belongs to, and only the schedule part of the dialog is shown again.
void KesClient::scheduleEdited(const ScheduleState& state, Field group) {
    if (m_showing) return;
    m_notebook.setSchedule(state, group);
    showSchedule();
}

void KesClient::wireSchedule() {
    // Each option button takes a fresh copy of the schedule, applies its own choose function to
    // the copy and passes the result to scheduleEdited. The notebook's schedule itself is never
    // changed in place here.
    const auto option = [this](QRadioButton* button, auto change, Field group) {
        connect(button, &QRadioButton::clicked, this, [this, change, group] {
            if (m_showing) return;
            ScheduleState state = m_notebook.schedule();
            change(state);
            scheduleEdited(state, group);
        });
    };
    option(
        ui->optClnt5UseDefault, [](ScheduleState& s) { chooseUse(s, schedule::UseDefault); },
        Field::ScheduleUse);
    option(
        ui->optClnt5UseScheduleOnce, [](ScheduleState& s) { chooseUse(s, schedule::UseOnce); },
        Field::ScheduleUse);
    option(
        ui->optClnt5UseScheduleAlways, [](ScheduleState& s) { chooseUse(s, schedule::UseAlways); },
        Field::ScheduleUse);
    option(
        ui->optClnt5DontForceRestart,
        [](ScheduleState& s) { chooseForcedRestart(s, schedule::DontForceShutdown); },
        Field::ScheduleForced);
    option(
        ui->optClnt5RestartOpSys,
        [](ScheduleState& s) { chooseForcedRestart(s, schedule::RestartOperatingSystem); },
        Field::ScheduleForced);
    option(
        ui->optClnt5PowerOff,
        [](ScheduleState& s) { chooseForcedRestart(s, schedule::TurnPowerOff); },
        Field::ScheduleForced);
    option(
        ui->optClnt5ASAP, [](ScheduleState& s) { chooseWhen(s, schedule::WhenAsap); },
        Field::ScheduleWhen);
    option(
        ui->optClnt5SetDayTime, [](ScheduleState& s) { chooseWhen(s, schedule::WhenSetDayTime); },
        Field::ScheduleWhen);
    option(
        ui->optClnt5Repeat, [](ScheduleState& s) { chooseWhen(s, schedule::WhenRepeat); },
        Field::ScheduleWhen);
    option(
        ui->optClnt5Next24Hours, [](ScheduleState& s) { chooseDay(s, schedule::DayNext24Hours); },
        Field::ScheduleDay);
    option(
        ui->optClnt5SelectDay, [](ScheduleState& s) { chooseDay(s, schedule::DaySelected); },
        Field::ScheduleDay);
    option(
        ui->optClnt5Clock12Hour, [](ScheduleState& s) { chooseClock(s, false); },
        Field::ScheduleClock);
    option(
        ui->optClnt5Clock24Hour, [](ScheduleState& s) { chooseClock(s, true); },
        Field::ScheduleClock);
    // The spinner values are passed through the bounded helpers before they are stored, so the
    // notebook only receives values those helpers allow.
    connect(ui->spnClnt5DayOfWk, &QSpinBox::valueChanged, this, [this](int day) {
        if (m_showing) return;
        ScheduleState state = m_notebook.schedule();
        state.dayOfWeek = boundedDayOfWeek(day);
        scheduleEdited(state, Field::ScheduleDayOfWeek);
    });
    connect(ui->spnClnt5Hour, &QSpinBox::valueChanged, this, [this](int hour) {
        if (m_showing) return;
        ScheduleState state = m_notebook.schedule();
        state.hour = boundedHour(hour);
        scheduleEdited(state, Field::ScheduleTime);
    });
    connect(ui->spnClnt5Minute, &QSpinBox::valueChanged, this, [this](int minute) {
        if (m_showing) return;
        ScheduleState state = m_notebook.schedule();
        state.minute = boundedMinute(minute);
        scheduleEdited(state, Field::ScheduleTime);
    });
    connect(ui->clkClnt5Analog, &AnalogClock::timeEdited, this, [this](int hour, int minute) {
        if (m_showing) return;
        ScheduleState state = m_notebook.schedule();
        state.hour = boundedHour(hour);
        state.minute = boundedMinute(minute);
        scheduleEdited(state, Field::ScheduleTime);
    });
    // toggled also fires for setChecked, not just for clicks, so the guard is needed here too. The
    // box changes only the notebook's overwrite setting and the schedule shown.
    connect(ui->chkClnt5OverwriteAll, &QCheckBox::toggled, this, [this](bool on) {
        if (m_showing) return;
        m_notebook.setOverwriteAll(on);
        showSchedule();
    });
}

void KesClient::wireButtons() {
    connect(ui->cmdClntExit, &QPushButton::clicked, this, &KesClient::ok);
    connect(ui->cmdClntCancel, &QPushButton::clicked, this, &KesClient::cancel);
    connect(ui->cmdClntHelp, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("system"));
    });
    connect(ui->cmdClnt2Edit, &QPushButton::clicked, this, &KesClient::editPersonality);
    connect(ui->cmdClnt1Certificate, &QPushButton::clicked, this, &KesClient::openCertificate);
    // browse fills the field through setText, so its textChanged handler stores the chosen file in
    // the view as a user edit would.
    connect(ui->cmdClnt2Browse, &QPushButton::clicked, this, [this] {
        browse(ui->txtClnt2Name, Field::Personality, QStringLiteral("Personality File"),
               QStringLiteral("Prsn File"), QStringLiteral(".ZBR"), {});
    });
    connect(ui->cmdClnt3CMOSBrowse, &QPushButton::clicked, this, [this] {
        browse(ui->txtClnt3CMOSUpdate, Field::CmosFile, QStringLiteral("CMOS Setup File"),
               QStringLiteral("CMOS File"), QStringLiteral(".CMS"), {QStringLiteral("BIOS")});
    });
    connect(ui->cmdClnt3MaintBrowse, &QPushButton::clicked, this, [this] {
        browse(ui->txtClnt3MaintUpdate, Field::MaintFile, QStringLiteral("Maintenance Update File"),
               QStringLiteral("Mntn File"), QStringLiteral(".MNS"), {});
    });
    connect(ui->cmdClnt1ServProcBrowse, &QPushButton::clicked, this, [this] {
        browse(ui->txtClnt1ServProcFile, Field::ServProcFile,
               QStringLiteral("Service Processor Configuration"),
               QStringLiteral("Configuration file"), QStringLiteral(".INI"),
               {QStringLiteral("DEFAULTS")});
    });
    // The diagnostics file is picked with KesBrowse, not the file service. When the current value
    // is the Mixed marker, the browser starts from an empty name instead.
    connect(ui->cmdClnt3DiagBrowse, &QPushButton::clicked, this, [this] {
        KesBrowse dialog(m_context, KesBrowse::Mode::File, this);
        dialog.setWindowTitle(QStringLiteral("Diagnostics Image File"));
        dialog.setPrompt(QStringLiteral("Select a .SYS file from the LOGIN directory"));
        const QString current = m_notebook.view().diagnosticsFile;
        if (const auto chosen = dialog.choose(current == NotebookText::Mixed ? QString() : current))
            ui->txtClnt3Diagnostics->setText(*chosen);
    });
}

std::int32_t KesClient::storedSystem() const {
    // Returns 0 when several systems, a new system or not exactly one key is open. Callers treat 0
    // as no stored system.
    if (m_notebook.several() || m_notebook.newSystem() || m_notebook.keys().size() != 1) return 0;
    return m_notebook.keys().front();
}

// Renders the system's latest certificate as a PDF into the certificate cache folder and opens it.
// An empty path means rendering failed, with the reason in why. Either failure is reported in one
// message.
void KesClient::openCertificate() {
    const std::int32_t system = storedSystem();
    if (system == 0) return;
    QString why;
    const QString pdf =
        renderLatestCertificate(m_context.engine, system, certificateCacheFolder(), &why);
    QString failure;
    if (pdf.isEmpty())
        failure = QStringLiteral("The disposal certificate cannot be shown.\n\n") + why;
    else if (!m_context.services.browser.openUrl(QUrl::fromLocalFile(pdf)))
        failure = QStringLiteral("No program could open the disposal certificate %1.").arg(pdf);
    if (!failure.isEmpty())
        m_context.services.prompter.show(Prompter::Icon::Exclamation, kCertificateTitle, failure,
                                         Prompter::Ok, Prompter::Ok);
}

void KesClient::browse(QLineEdit* edit, Field field, const QString& title, const QString& label,
                       const QString& extension, const QStringList& folder) {
    // The dialog starts in the folder that baseText gives for the listed sub-folders. The filter
    // reads, for example, "CMOS File (*.CMS)". A cancelled dialog leaves the field and the changed
    // fields as they were.
    const QString start = m_notebook.nativePath(m_notebook.baseText(folder));
    const QString filter = label + QStringLiteral(" (*") + extension + u')';
    const auto chosen = m_context.services.files.openFile(title, filter, extension, start);
    if (!chosen) return;
    edit->setText(*chosen);
    m_notebook.markChanged(field);
}

void KesClient::editPersonality() {
    // An editor setting that contains a path separator is converted with nativePath, while a bare
    // program name is passed unchanged. An empty or Mixed personality file starts the editor with
    // no file argument.
    const QString editor = m_context.settings.EditorPath().trimmed();
    const QString file = m_notebook.view().personality;
    const QString program =
        editor.contains(u'\\') || editor.contains(u'/') ? m_notebook.nativePath(editor) : editor;
    const QStringList arguments = file.isEmpty() || file == NotebookText::Mixed
                                      ? QStringList()
                                      : QStringList{m_notebook.nativePath(file)};
    if (program.isEmpty() ||
        !m_context.services.launcher.startProgram(program, arguments, QString()))
        m_context.services.prompter.show(
            Prompter::Icon::Exclamation, NotebookText::Title,
            QStringLiteral("Could not start the Editor.  Ensure the name entered in the "
                           "Kestrane Defaults panel is correct."),
            Prompter::Ok, Prompter::Ok);
}

// ---- Subnet octets ----------------------------------------------------------------------

bool KesClient::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses on the four octets are handled. A true result from octetKey swallows the
    // key before the line edit sees it.
    if (event->type() == QEvent::KeyPress) {
        for (std::size_t i = 0; i < m_octets.size(); ++i)
            if (watched == m_octets[i]) return octetKey(int(i), static_cast<QKeyEvent*>(event));
    }
    return QDialog::eventFilter(watched, event);
}

bool KesClient::octetKey(int index, QKeyEvent* key) {
    QLineEdit* edit = m_octets[std::size_t(index)];
    const QString typed = key->text();
    const bool backspace = key->key() == Qt::Key_Backspace;
    // Keys that type nothing, and Ctrl or Meta combinations, pass through to the line edit, except
    // Backspace, which is handled below.
    if (!backspace &&
        (typed.size() != 1 || key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)))
        return false; // arrows, Tab and the like
    const QChar c = backspace ? QChar(kKeyBackspace) : typed.front();
    ClientView& v = m_notebook.view();
    // '.' is always swallowed. It moves to and selects the next octet only when this one is not
    // empty and is not the last.
    if (c == u'.') {
        if (index < 3 && !edit->text().isEmpty()) {
            m_octets[std::size_t(index) + 1]->setFocus();
            m_octets[std::size_t(index) + 1]->selectAll();
        }
        return true;
    }
    // With several systems, '[' sets all four octets to the Mixed marker, meaning "keep each
    // system's own subnet". This is shown at once through showView.
    if (m_notebook.several() && c == u'[') {
        for (std::size_t i = 0; i < 4; ++i)
            v.octets[i] = NotebookText::Mixed;
        showView();
        return true;
    }
    // Backspace or a digit typed into a Mixed octet empties all four and marks the subnet changed.
    // Backspace is then swallowed, while the digit goes on into the emptied octet.
    if (m_notebook.several() && edit->text() == NotebookText::Mixed &&
        (backspace || NumericKeyFilter(c.unicode()) != 0)) {
        for (std::size_t i = 0; i < 4; ++i)
            v.octets[i].clear();
        m_notebook.markChanged(Field::Subnet);
        showView();
        if (backspace) return true;
        return false; // the digit goes into the emptied octet
    }
    // A filter result of 0 means the key is refused, so the key is swallowed exactly then.
    return NumericKeyFilter(c.unicode()) == 0;
}

void KesClient::octetChanged(int index) {
    // Runs for every change the user makes to an octet; values written under the guard are
    // skipped.
    if (m_showing) return;
    QLineEdit* edit = m_octets[std::size_t(index)];
    const QString text = edit->text();
    ClientView& v = m_notebook.view();
    // Values above 255 are reported and replaced by 255 under the guard. For example, typing "300"
    // shows the message, the field becomes "255" and the view stores "255". Empty and Mixed octets
    // pass unchecked.
    if (!text.isEmpty() && text != NotebookText::Mixed && text.toInt() > 255) {
        m_context.services.prompter.show(
            Prompter::Icon::Exclamation, QStringLiteral("Kestrane - IP Address Error"),
            QStringLiteral("Maximum value for this field is") + QStringLiteral(" 255") +
                QStringLiteral(".  Please enter a value between") + QStringLiteral(" 0") +
                QStringLiteral(" and") + QStringLiteral(" 255") + u'.',
            Prompter::Ok, Prompter::Ok);
        m_showing = true;
        edit->setText(QStringLiteral("255"));
        m_showing = false;
    }
    v.octets[std::size_t(index)] = edit->text();
    m_notebook.markChanged(Field::Subnet);
}

// ---- OK and Cancel ----------------------------------------------------------------------

void KesClient::focusControl(const CheckFailure& where) {
    // Opens the tab of the failed check and focuses its control by object name. When no control
    // has that name, only the tab changes.
    ui->tabClnt->setCurrentIndex(where.tab);
    if (auto* w = findChild<QWidget*>(where.control)) w->setFocus();
}

void KesClient::ok() {
    // Saved and Ended set m_closing before closing, so reject() and closeEvent let the dialog go
    // without asking again. Stopped and Rejected keep the dialog open on the failing control, and
    // Partly keeps it open with the view shown again.
    const SaveResult result = m_notebook.save();
    switch (result.end) {
    case SaveEnd::Saved:
        m_saved = true;
        m_closing = true;
        accept();
        return;
    case SaveEnd::Ended:
        m_closing = true;
        done(QDialog::Rejected);
        return;
    case SaveEnd::Stopped:
    case SaveEnd::Rejected:
        focusControl(result.focus);
        return;
    case SaveEnd::Partly:
        showView();
        return;
    }
}

void KesClient::cancel() {
    // Asks only when something has changed, with wording for a new or an existing system. Any
    // answer other than Yes keeps the dialog open.
    if (m_notebook.changedAny()) {
        const QString text =
            m_notebook.newSystem()
                ? QStringLiteral("A new System record has been Created.  Do you wish to close the "
                                 "System Details Panel without saving this data?")
                : QStringLiteral("Changes have been made to this System.  Do you wish to close "
                                 "the System Details Panel without saving changes?");
        if (m_context.services.prompter.show(
                Prompter::Icon::Question, QStringLiteral("Kestrane - Details Exit"), text,
                Prompter::Yes | Prompter::No, Prompter::Yes) != Prompter::Yes)
            return;
    }
    m_closing = true;
    // QDialog::reject is called directly, so the reject() override is not entered and the question
    // is not asked again.
    QDialog::reject();
}

void KesClient::reject() {
    // Escape and any reject call come here. Once m_closing is set, the dialog closes at once;
    // otherwise the Cancel question is asked first.
    if (m_closing) {
        QDialog::reject();
        return;
    }
    cancel();
}

void KesClient::closeEvent(QCloseEvent* event) {
    // A close that follows ok() or cancel() has already set m_closing and is let through.
    if (m_closing) {
        event->accept();
        return;
    }
    // Closing the window saves; it closes only when the save succeeded.
    ok();
    // m_closing is set only when ok() ended as Saved or Ended. Any other outcome keeps the window
    // open.
    if (m_closing)
        event->accept();
    else
        event->ignore();
}

// ---- The way in -------------------------------------------------------------------------

std::vector<std::int32_t> selectedSystems(QTreeView* tree) {
    // The profile tree holds its assigned systems two levels down, while the other trees hold
    // systems at level 0. A null tree selects nothing.
    if (!tree) return {};
    const int level = selectionSourceOf(tree) == SelectionSource::Profiles ? 2 : 0;
    return selectedKeys(tree, level);
}

int selectionSourceOf(const QTreeView* tree) {
    // Chooses the source from the tree's object name. Any other name, or a null tree, counts as
    // Systems.
    if (tree && tree->objectName() == QLatin1String("treSiteProfile"))
        return SelectionSource::Profiles;
    if (tree && tree->objectName() == QLatin1String("treSiteSearch"))
        return SelectionSource::Search;
    return SelectionSource::Systems;
}

bool showSystems(ConsoleContext& context, KesSite& site) {
    // Nothing happens once the program has ended or no system is selected. One key fills the
    // notebook for one system and several keys fill it for all of them.
    if (context.ended) return false;
    QTreeView* tree = site.systemSelectionTree();
    const std::vector<std::int32_t> keys = selectedSystems(tree);
    if (keys.empty()) return false;
    ClientNotebook notebook(context);
    const int source = selectionSourceOf(tree);
    const bool filled = keys.size() == 1 ? notebook.fillOne(keys.front(), source)
                                         : notebook.fillSeveral(keys, source);
    if (!filled) return false;
    KesClient dialog(context, notebook, &site);
    // Modal and parented to the site window. The trees are refilled after any close, even a
    // cancelled one, unless the program has ended. The true result means only that the dialog was
    // shown.
    dialog.exec();
    if (!context.ended) site.refillTrees();
    return true;
}

namespace {

// Shows a filled notebook modally and refreshes the trees afterwards.
void showFilled(ConsoleContext& context, KesSite& site, ClientNotebook& notebook) {
    // The modal run and tree refill shared by the new-system and copy commands.
    KesClient dialog(context, notebook, &site);
    dialog.exec();
    if (!context.ended) site.refillTrees();
}

} // namespace

bool createSystem(ConsoleContext& context, KesSite& site) {
    // The notebook is filled for a new system with no selection needed. A failed fill shows
    // nothing.
    if (context.ended) return false;
    ClientNotebook notebook(context);
    if (!notebook.fillNew()) return false;
    showFilled(context, site, notebook);
    return true;
}

bool copySystem(ConsoleContext& context, KesSite& site) {
    // Copying needs exactly one selected system. The busy cursor covers only the copy fill and is
    // gone before the dialog opens.
    if (context.ended) return false;
    QTreeView* tree = site.systemSelectionTree();
    const std::vector<std::int32_t> keys = selectedSystems(tree);
    if (keys.size() != 1) return false;
    ClientNotebook notebook(context);
    bool filled = false;
    {
        const BusyCursor busy;
        filled = notebook.fillCopy(keys.front(), selectionSourceOf(tree));
    }
    if (!filled) return false;
    showFilled(context, site, notebook);
    return true;
}

bool exportSelectedCertificates(ConsoleContext& context, KesSite& site) {
    // Exports the certificates of every selected system into a chosen folder. Cancelling the
    // folder choice does nothing.
    if (context.ended) return false;
    const std::vector<std::int32_t> keys = selectedSystems(site.systemSelectionTree());
    if (keys.empty()) return false;
    const auto folder = context.services.files.chooseFolder(
        QStringLiteral("Export Disposal Certificates"), QString());
    if (!folder) return false;
    CertificateExport done;
    {
        const BusyCursor busy;
        done = exportCertificates(context.engine, keys, *folder);
    }
    // Any system without a valid certificate or with a failed export turns the summary into a
    // warning. The true result only says at least one certificate was written.
    const bool clean = done.notValid.isEmpty() && done.failed.isEmpty();
    context.services.prompter.show(clean ? Prompter::Icon::Information
                                         : Prompter::Icon::Exclamation,
                                   kCertificatesTitle, done.summary(), Prompter::Ok,
                                   Prompter::Ok);
    return done.exported > 0;
}

void installClientNotebook(ConsoleContext& context, KesSite& site) {
    // context and site are captured by reference. The connection ends with the site window because
    // the site is its context object, so the context must outlive the site. Commands not listed
    // are ignored here.
    QObject::connect(&site, &KesSite::commandRequested, &site,
                     [&context, &site](SiteCommand command) {
                         switch (command) {
                         case SiteCommand::ClntConfig:
                             showSystems(context, site);
                             break;
                         case SiteCommand::ClntNew:
                             createSystem(context, site);
                             break;
                         case SiteCommand::ClntCopy:
                             copySystem(context, site);
                             break;
                         case SiteCommand::ClntExportCertificates:
                             exportSelectedCertificates(context, site);
                             break;
                         default:
                             break;
                         }
                     });
    // Turns these four commands on in the site window, so it offers them from now on.
    site.setCommandBuilt(SiteCommand::ClntConfig, true);
    site.setCommandBuilt(SiteCommand::ClntNew, true);
    site.setCommandBuilt(SiteCommand::ClntCopy, true);
    site.setCommandBuilt(SiteCommand::ClntExportCertificates, true);
}

} // namespace kes
