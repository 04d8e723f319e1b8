/*
 * Edits one profile record in a five-tab dialog. loadNew or loadExisting fetches the record from
 * the engine, and fill then decides whether the panel is editable, read-only or ends the console.
 * fillPanel copies the record into the widgets under the m_filling guard, so loading never counts
 * as a change; later edits set m_changed through markChanged. Each parameter tab shows
 * kRowsPerPage rows of its ParameterTable at a time, and storeShownRows must copy those widgets
 * back before a page moves or the record is written. ok checks for parameter clashes, save checks
 * the fields, writeRecord copies the widgets into the record and PutFullProfileDetails stores it;
 * every closing path ends in finish.
 */
#include "profiles/kesprofile.h"

#include "console/assignment.h"
#include "console/errorreporter.h"
#include "console/keyfilters.h"
#include "console/termination.h"
#include "engine/tables.h"
#include "platform/codepage.h"
#include "platform/enginestring.h"
#include "platform/ini.h"
#include "profiles/kesdescribe.h"
#include "profiles/profiledescription.h"
#include "profiles/profilewizardrules.h"
#include "profiles/sharedcount.h"
#include "profiles/sourcefiles.h"
#include "tools/kesbrowse.h"
#include "ui_kesprofile.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>

namespace kes {

namespace {

// Title of every prompt this panel shows, except the question in cancel, which uses its own exit
// title.
const QString kProfileTitle = QString::fromLatin1(ErrorTitle::Profile);

// A key as the engine's code page has it: a character 1252 cannot hold is swallowed, any
// other goes to the filter as its 1252 character.
KeyFilter codePageKeys(KeyFilter filter) {
    // Control keys (below 0x20) reach the filter unconverted, so editing keys keep working.
    return [filter](char16_t key, int caret) -> char16_t {
        if (key < 0x20) return filter(key, caret);
        const QChar typed(key);
        const char byte = toWindows1252Char(typed);
        // The converter gives '?' for a character with no 1252 byte, so a '?' from any other
        // character means the key cannot be stored; returning 0 swallows it.
        if (byte == '?' && typed != QLatin1Char('?')) return 0;
        // The filter judges the character as it reads back from its single 1252 byte; if that
        // reading is empty, the typed key is used instead.
        const QString back = fromWindows1252(QByteArrayView(&byte, 1));
        return filter(back.isEmpty() ? key : back[0].unicode(), caret);
    };
}

// The last component of a path text (after its last backslash or slash).
QString lastComponent(const QString& text) {
    // The later of the two separators wins, so mixed separators work: "A\B/c.zbi" gives "c.zbi".
    // When neither is found both indexes are -1 and the whole text is returned.
    const qsizetype at =
        std::max(text.lastIndexOf(QLatin1Char('\\')), text.lastIndexOf(QLatin1Char('/')));
    return at < 0 ? text : text.mid(at + 1);
}

} // namespace

// Question that save asks when a wizard-made share lacks the setup file its operating system
// needs.
QString shareMissesFileText(const QString& file) {
    return QStringLiteral("The Distribution Share Point is not valid.  It does not contain ") +
           file + QStringLiteral(".  Do you wish to continue saving data?");
}

// Parts are taken in pairs (description, patterns). The description's own bracketed list is
// dropped and rebuilt from the pattern part with spaces, so "Answer File
// (*.TXT;*.ZBA)|*.TXT;*.ZBA|All files (*.*)|*.*" becomes "Answer File (*.TXT *.ZBA);;All files
// (*.*)".
QString qtFilter(const QString& pipeFilter) {
    const QStringList parts = pipeFilter.split(QLatin1Char('|'));
    QStringList filters;
    // The i + 1 bound ignores a last part that has no pattern partner.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i];
        const qsizetype open = description.indexOf(QLatin1Char('('));
        if (open >= 0) description = description.left(open);
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        filters << description.trimmed() + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                       QLatin1Char(')');
    }
    return filters.join(QStringLiteral(";;"));
}

KesProfile::KesProfile(ConsoleContext& context, QWidget* parent)
    : QDialog(parent), m_context(context), ui(std::make_unique<Ui::KesProfile>()) {
    ui->setupUi(this);
    // t 0 is the profile parameters tab, whose widgets are named with 3, and t 1 is the system
    // parameters tab, named with 4; the same index selects m_tables, m_page and the row arrays.
    for (int t = 0; t < 2; ++t) {
        const QString digit = t == 0 ? QStringLiteral("3") : QStringLiteral("4");
        for (int i = 0; i < kRowsPerPage; ++i) {
            m_names[t][i] =
                findChild<QLineEdit*>(QStringLiteral("txtProf%1Name_%2").arg(digit).arg(i));
            m_values[t][i] =
                findChild<QLineEdit*>(QStringLiteral("txtProf%1Value_%2").arg(digit).arg(i));
            m_describe[t][i] =
                findChild<QPushButton*>(QStringLiteral("cmdProf%1Describe_%2").arg(digit).arg(i));
            // Names and values both go through the code page filter first, so only characters the
            // engine can store reach the field filters.
            installKeyFilter(m_names[t][i],
                             codePageKeys(fieldKeys(FirstLetter, QStringLiteral("_"), true)));
            installKeyFilter(
                m_values[t][i],
                codePageKeys(fieldKeys(FirstLetterDigitOrExtra, parameterValueExtras(), false)));
            const bool system = t == 1;
            // A name edit stamps the row now shown in that slot (page * kRowsPerPage + i), not
            // slot i of page 0. It is skipped while filling, so loading and paging stamp nothing.
            connect(m_names[t][i], &QLineEdit::textChanged, this, [this, system, i] {
                if (m_filling) return;
                m_tables[system].rows[m_page[system] * kRowsPerPage + i].changed =
                    m_context.services.clock.now();
                markChanged();
            });
            // Value edits only mark the panel changed; they do not stamp the row's change time.
            connect(m_values[t][i], &QLineEdit::textChanged, this, &KesProfile::markChanged);
            connect(m_describe[t][i], &QPushButton::clicked, this,
                    [this, system, i] { describe(system, i); });
        }
    }
    installKeyFilter(ui->txtProf1RAM, numericKeys());
    installKeyFilter(ui->txtProf1HDD, numericKeys());

    for (QLineEdit* field :
         {ui->txtProf0Name, ui->txtProf1RAM, ui->txtProf1HDD, ui->txtProf2Final, ui->txtProf2Answer,
          ui->txtProf2Custom, ui->txtProf2DistShare, ui->txtProf2AppInstallFile})
        connect(field, &QLineEdit::textChanged, this, &KesProfile::markChanged);
    // m_descriptionEdited makes writeRecord take the widget's text; without a real edit the
    // description as loaded is written back unchanged.
    connect(ui->txtProf0Description, &QPlainTextEdit::textChanged, this, [this] {
        if (m_filling) return;
        m_descriptionEdited = true;
        markChanged();
    });
    // The pre-load and DOS fields have their own handlers, which also call markChanged.
    connect(ui->txtProf2Pre, &QLineEdit::textChanged, this, &KesProfile::onPreloadChanged);
    connect(ui->txtProf2DOS, &QLineEdit::textChanged, this, &KesProfile::onDosChanged);
    for (QCheckBox* box : {ui->chkProf0AssignAssistEnable, ui->chkProf0KovaBackup,
                           ui->chkProf1RAIDRequired, ui->chkProf2Use, ui->chkProf2Personalise})
        connect(box, &QCheckBox::toggled, this, &KesProfile::markChanged);
    for (QComboBox* list : {ui->cmbProf1Card, ui->cmbProf1Video})
        connect(list, &QComboBox::currentIndexChanged, this, &KesProfile::markChanged);
    connect(ui->optProf0Clone, &QRadioButton::clicked, this, &KesProfile::onTypeClicked);
    connect(ui->optProf0Unattended, &QRadioButton::clicked, this, &KesProfile::onTypeClicked);
    // Frame visibility follows the current tab, so every tab switch reruns updateFrames.
    connect(ui->tabProf, &QTabWidget::currentChanged, this, &KesProfile::updateFrames);
    // The spinners go through showPage, which stores the shown rows before switching, so edits on
    // the old page are kept.
    connect(ui->spnProf3Parms, &QSpinBox::valueChanged, this,
            [this](int value) { showPage(false, value); });
    connect(ui->spnProf4ClientParms, &QSpinBox::valueChanged, this,
            [this](int value) { showPage(true, value); });

    // Folder under the system base; only the final image browser starts there, and only when it
    // exists.
    const QString imageStore = QStringLiteral("PQImages");
    connect(ui->cmdProf2AnswerBrowse, &QPushButton::clicked, this, [this] {
        browseFile(ui->txtProf2Answer, QStringLiteral("Answer File"),
                   QStringLiteral("Answer File (*.TXT;*.ZBA)|*.TXT;*.ZBA|All files (*.*)|*.*"), {});
    });
    connect(ui->cmdProf2AppInstallBrowse, &QPushButton::clicked, this, [this] {
        browseFile(ui->txtProf2AppInstallFile, QStringLiteral("Application Install File"),
                   QStringLiteral("Application Install File (*.STK)|*.STK"), {});
    });
    connect(ui->cmdProf2CustomBrowse, &QPushButton::clicked, this, [this] {
        browseFile(ui->txtProf2Custom, QStringLiteral("Customization Batch File"),
                   QStringLiteral("Customization Batch File (*.ZBI)|*.ZBI"), {});
    });
    connect(ui->cmdProf2FinalBrowse, &QPushButton::clicked, this, [this, imageStore] {
        // A clone may also name the description file of an image in the site's image store.
        browseFile(ui->txtProf2Final, QStringLiteral("&Final Image File"),
                   QStringLiteral("Image File(*.ZBI)|*.ZBI|Image Description (*.LPC)|*.LPC"),
                   imageStore);
    });
    connect(ui->cmdProf2PreBrowse, &QPushButton::clicked, this, [this] {
        browseFile(ui->txtProf2Pre, QStringLiteral("Pre-Image File"),
                   QStringLiteral("Image File (*.ZBP)|*.ZBP"), {});
    });
    connect(ui->cmdProf2DistShareBrowse, &QPushButton::clicked, this, &KesProfile::browseShare);
    connect(ui->cmdProf2DOSBrowse, &QPushButton::clicked, this, &KesProfile::browseDos);
    // The Exit button runs ok: the clash check, then a save if one is needed.
    connect(ui->cmdProfExit, &QPushButton::clicked, this, &KesProfile::ok);
    connect(ui->cmdProfCancel, &QPushButton::clicked, this, &KesProfile::cancel);
    connect(ui->cmdProfHelp, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("profile"));
    });
    ui->cmdProfExit->setDefault(true);

    // The default chooser is the console's browse panel; setChooser can replace it, for example
    // where no dialog may be shown.
    m_chooser = [this](const QString& title, const QString& prompt, bool folder,
                       const QString& start) -> std::optional<QString> {
        KesBrowse browse(m_context, folder ? KesBrowse::Mode::Directory : KesBrowse::Mode::File,
                         this);
        browse.setWindowTitle(title);
        browse.setPrompt(prompt);
        return browse.choose(start);
    };
    // Sets frame visibility for the starting tab before any record is loaded.
    updateFrames();
}

KesProfile::~KesProfile() = default;

// system true picks the system parameters tab; index is a slot of the shown page, not a row of the
// table.
QLineEdit* KesProfile::nameField(bool system, int index) const {
    return m_names[system ? 1 : 0][index];
}
QLineEdit* KesProfile::valueField(bool system, int index) const {
    return m_values[system ? 1 : 0][index];
}
QPushButton* KesProfile::describeButton(bool system, int index) const {
    return m_describe[system ? 1 : 0][index];
}

// ---- Loading ----------------------------------------------------------------------------

KesProfile::Load KesProfile::loadNew() {
    // A new record is requested with handle 0, and m_handle stays 0 until save stores the handle
    // the engine uses.
    std::int32_t handle = 0;
    m_record = ProfileRecord();
    const std::int32_t status = m_context.reporter.report(
        m_context.engine.GetFullProfileDetails(handle, m_record, ProfileMode::New));
    m_handle = 0;
    m_mode = ProfileMode::New;
    // fresh true: a busy status is not accepted for a new record, so it ends the console.
    return fill(status, true);
}

KesProfile::Load KesProfile::loadExisting(std::int32_t handle, std::uint8_t mode) {
    // The engine gets a copy of the handle; m_handle is set from the caller's value.
    std::int32_t key = handle;
    m_record = ProfileRecord();
    const std::int32_t status =
        m_context.reporter.report(m_context.engine.GetFullProfileDetails(key, m_record, mode));
    m_handle = handle;
    m_mode = mode;
    // m_new is cleared here, so a copy must call setNewProfile(true) after loadExisting, not
    // before it.
    m_new = false;
    return fill(status, false);
}

KesProfile::Load KesProfile::fill(std::int32_t status, bool fresh) {
    // Ok is accepted, and ProfileBusy only for a stored profile. Any other status ends the
    // console, with a location and text that tell a fresh load from a read.
    if (status != EngineCode::Ok && !(status == EngineCode::ProfileBusy && !fresh)) {
        if (fresh)
            severeTermination(m_context, Location::ProfileFresh, severeErrorText());
        else
            severeTermination(m_context, Location::ProfileRead, databaseDamagedText());
        return Load::Ended;
    }
    // A busy profile is still filled, so its read-only panel shows the data with every frame
    // disabled.
    fillPanel();
    const bool busy = status == EngineCode::ProfileBusy;
    setFramesEnabled(!busy);
    return busy ? Load::ReadOnly : Load::Editable;
}

void KesProfile::fillPanel() {
    // m_filling stays raised for the whole fill, so no textChanged or toggled handler marks a
    // change or stamps a row; m_changed is cleared at the end.
    m_filling = true;
    m_closed = false;
    // save compares the type it writes with this one to decide whether systems must be reprepared.
    m_loadedType = m_record.ProfileType();
    m_reprepare = 0;
    ui->txtProf0Name->setText(trimRightSpaces(m_record.ProfileName()));
    ui->lblProf0OpSysLanguage->setText(languageName(m_record.LanguageCode()));
    m_description = m_record.Description();
    m_descriptionEdited = false;
    // The edit box shows "\n" line ends; writeRecord converts back to "\r\n" only when the text
    // was edited.
    ui->txtProf0Description->setPlainText(
        QString(shownDescription(m_record)).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    // Type 5 selects Unattended; every other type is shown as Clone.
    if (m_record.ProfileType() == 5)
        ui->optProf0Unattended->setChecked(true);
    else
        ui->optProf0Clone->setChecked(true);
    ui->lblProf0OpSys->setText(operatingSystemText(std::int16_t(m_record.OsCode())));

    fillHardwareLists();
    ui->txtProf1RAM->setText(QString::number(std::int16_t(m_record.MinRamMB())));
    ui->txtProf1HDD->setText(QString::number(std::int32_t(m_record.MinDiskMB())));
    ui->chkProf1RAIDRequired->setChecked(m_record.RaidRequired() == 1);

    ui->txtProf2Pre->setText(trimRightSpaces(m_record.PreloadImageFile()));
    ui->txtProf2Answer->setText(trimRightSpaces(m_record.AnswerFile()));
    ui->txtProf2AppInstallFile->setText(trimRightSpaces(m_record.AppInstallFile()));
    ui->txtProf2DOS->setText(trimRightSpaces(m_record.DosImageFile()));
    ui->txtProf2Final->setText(trimRightSpaces(m_record.ImageFile()));
    // Both the final image and the customization field get the record's single image file;
    // writeRecord reads back one of them, chosen by type.
    ui->txtProf2Custom->setText(trimRightSpaces(m_record.ImageFile()));
    ui->txtProf2DistShare->setText(trimRightSpaces(m_record.DistSharePoint()));
    // onPreloadChanged enables and checks the box only when the pre-load file exists; the next
    // line then replaces the checked state with the record's value, while the enabled state from
    // the file check stays.
    onPreloadChanged();
    ui->chkProf2Use->setChecked(m_record.PreloadEnabled() == 1);
    ui->chkProf2Personalise->setChecked(m_record.NeedsPersonalisation() == 1);

    m_tables[0] = ParameterTable::fromRecord(m_record, false);
    m_tables[1] = ParameterTable::fromRecord(m_record, true);
    // Pages are reset before the spinners move. A spinner that changes then calls showPage(…, 0),
    // which finds the page already 0 and returns, so the old widgets are never stored into the
    // freshly loaded tables.
    m_page = {0, 0};
    ui->spnProf3Parms->setValue(0);
    ui->spnProf4ClientParms->setValue(0);
    showRows(false);
    showRows(true);

    ui->chkProf0AssignAssistEnable->setChecked(m_record.AssignWizardEnabled() == 1);
    ui->chkProf0KovaBackup->setChecked(m_record.PowerRestoreBackup() == 1);
    m_filling = false;
    m_changed = false;
    // setChecked on a type radio does not emit clicked, so onTypeClicked never runs here and the
    // frames are updated directly.
    updateFrames();
}

void KesProfile::fillHardwareLists() {
    const CodeTables& codes = m_context.codes;
    // Item 0 is the "don't care" head, with an empty code; kept holds one code per list item, and
    // descriptions beyond the code list get empty codes. The requirement is matched first against
    // codes exactly, ignoring case and spaces, then as a substring of the descriptions; with no
    // match, or an empty requirement, the head stays selected.
    const auto build = [](QComboBox* list, QStringList& kept, const QString& head,
                          const QStringList& codeList, const QStringList& descriptions,
                          const QString& requirement) {
        list->clear();
        kept.clear();
        list->addItem(head);
        kept << QString();
        for (qsizetype i = 0; i < descriptions.size(); ++i) {
            list->addItem(descriptions[i]);
            kept << (i < codeList.size() ? codeList[i] : QString());
        }
        int selected = 0;
        const QString wanted = requirement.trimmed();
        if (!wanted.isEmpty()) {
            // Each loop stops once selected is non-zero, so the first match wins, and a code match
            // beats any description match.
            for (int i = 1; i < list->count() && selected == 0; ++i)
                if (kept[i].trimmed().compare(wanted, Qt::CaseInsensitive) == 0) selected = i;
            for (int i = 1; i < list->count() && selected == 0; ++i)
                if (list->itemText(i).contains(wanted, Qt::CaseInsensitive)) selected = i;
        }
        list->setCurrentIndex(selected);
    };
    build(ui->cmbProf1Card, m_cardCodes, QStringLiteral("[Any Adapter - Don't care]"),
          codes.networkCodes, codes.networkDescriptions, m_record.RequiredAdapter());
    build(ui->cmbProf1Video, m_videoCodes, QStringLiteral("[Any Video - Don't care]"),
          codes.videoCodes, codes.videoDescriptions, m_record.RequiredVideo());
}

// Disabled only for a busy profile; finish enables them again.
void KesProfile::setFramesEnabled(bool enabled) {
    for (QWidget* frame :
         {static_cast<QWidget*>(ui->frmProf0Profile), static_cast<QWidget*>(ui->frmProf1Hardware),
          static_cast<QWidget*>(ui->frmProf2Details), static_cast<QWidget*>(ui->frmProf2DetailsDOS),
          static_cast<QWidget*>(ui->frmProf3Parameters),
          static_cast<QWidget*>(ui->frmProf4ClntParms)})
        frame->setEnabled(enabled);
}

// ---- Panel behaviour --------------------------------------------------------------------

void KesProfile::markChanged() {
    // Programmatic setText during filling or paging leaves m_changed as it is.
    if (!m_filling) m_changed = true;
}

// Each frame is visible only on its own tab. The DOS details frame and the application install
// frame are hidden in every case. Clone shows the final image and personalisation frames;
// Unattended shows the answer, customization and share frames.
void KesProfile::updateFrames() {
    const int tab = ui->tabProf->currentIndex();
    ui->frmProf0Profile->setVisible(tab == 0);
    ui->frmProf1Hardware->setVisible(tab == 1);
    ui->frmProf2Details->setVisible(tab == 2);
    ui->frmProf3Parameters->setVisible(tab == 3);
    ui->frmProf4ClntParms->setVisible(tab == 4);
    ui->frmProf2DetailsDOS->setVisible(false);
    const bool clone = ui->optProf0Clone->isChecked();
    ui->frmProf2Final->setVisible(clone);
    ui->frmProf2Personalise->setVisible(clone);
    ui->frmProf2Answer->setVisible(!clone);
    ui->frmProf2Custom->setVisible(!clone);
    ui->frmProf2DistShare->setVisible(!clone);
    ui->frmProf2AppInstall->setVisible(false);
    ui->frmProf2Pre->setVisible(true);
    // Install profiles show the pre-load image below their own files.
    auto* layout = qobject_cast<QBoxLayout*>(ui->frmProf2Details->layout());
    if (layout) {
        layout->removeWidget(ui->frmProf2Pre);
        const int at = clone ? 0 : layout->indexOf(ui->frmProf2DistShare) + 1;
        layout->insertWidget(at, ui->frmProf2Pre);
    }
}

// Runs only on a user click, since clicked is not emitted by setChecked; it enables the operating
// system frame and reshapes the software tab.
void KesProfile::onTypeClicked() {
    ui->frmProf0OpSys->setEnabled(true);
    markChanged();
    updateFrames();
}

void KesProfile::onPreloadChanged() {
    markChanged();
    const QString text = ui->txtProf2Pre->text();
    // The path ends at the first space or '%', so arguments or variables after the file name do
    // not spoil the check: "C:\IMG\A.ZBP %X%" checks "C:\IMG\A.ZBP".
    qsizetype end = text.size();
    for (const QChar stop : {QLatin1Char(' '), QLatin1Char('%')}) {
        const qsizetype at = text.indexOf(stop);
        if (at >= 0 && at < end) end = at;
    }
    const QString path = text.left(end);
    const bool found = fileValid(path);
    // A missing pre-load file disables and unchecks Use; an existing one enables it and checks it.
    ui->chkProf2Use->setEnabled(found);
    ui->chkProf2Use->setChecked(found);
}

QStringList KesProfile::standardDosImages() const {
    // The LOGIN folder under the system base; plain files only, sorted by name.
    const QString login =
        m_context.paths.nativePath(m_context.systemBase + QStringLiteral("LOGIN"));
    return QDir(login).entryList(QDir::Files, QDir::Name);
}

void KesProfile::onDosChanged() {
    // Ignored while filling, so loading a record never requests reprepare.
    if (m_filling) return;
    markChanged();
    const QString text = ui->txtProf2DOS->text().trimmed();
    // BOOTCONF.SYS never requests reprepare. Any other name equal to a file in LOGIN, ignoring
    // case, sets m_reprepare, which only fillPanel clears.
    if (text.compare(QStringLiteral("BOOTCONF.SYS"), Qt::CaseInsensitive) == 0) return;
    for (const QString& name : standardDosImages())
        if (name.compare(text, Qt::CaseInsensitive) == 0) m_reprepare = 1;
}

// Empty text is invalid. The path must name an existing file whose real name matches the text's
// last component, ignoring case; a text with a trailing separator fails isFile.
bool KesProfile::fileValid(const QString& text) const {
    if (text.trimmed().isEmpty()) return false;
    const QFileInfo info(m_context.paths.nativePath(text));
    return info.isFile() && info.fileName().compare(lastComponent(text), Qt::CaseInsensitive) == 0;
}

// Any file other than an .LPC description passes once it exists; an .LPC is read, and a pending
// one is rejected.
bool KesProfile::finalImageValid(const QString& text) const {
    if (!fileValid(text)) return false;
    // A clone image's description that is still a reservation names no image yet.
    if (!text.trimmed().endsWith(QStringLiteral(".LPC"), Qt::CaseInsensitive)) return true;
    return !sourcefiles::readDescription(m_context.paths.nativePath(text)).pending;
}

// A text counts as relative when it starts with neither separator and has no drive colon at
// position 1. "SHARES\W2K" is checked as systemBase + "SHARES\W2K"; "\\SRV\X" or "D:\X" is checked
// as given.
bool KesProfile::folderValid(const QString& text) const {
    if (text.trimmed().isEmpty()) return false;
    // A share inside the system base folder is stored relative to it.
    const bool relative = !text.startsWith(QLatin1Char('\\')) &&
                          !text.startsWith(QLatin1Char('/')) &&
                          !(text.size() > 1 && text[1] == QLatin1Char(':'));
    const QFileInfo info(m_context.paths.nativePath(relative ? m_context.systemBase + text : text));
    return info.isDir() && info.fileName().compare(lastComponent(text), Qt::CaseInsensitive) == 0;
}

// The dialog starts in the system base folder, or in folder under it when that exists. The pipe
// filter is converted by qtFilter, and the field changes only when a file is chosen.
void KesProfile::browseFile(QLineEdit* field, const QString& title, const QString& filter,
                            const QString& folder) {
    QString start = m_context.systemBaseFolder();
    if (!folder.isEmpty()) {
        const QString inside = m_context.paths.nativePath(m_context.systemBase + folder);
        if (QFileInfo(inside).isDir()) start = inside;
    }
    if (const auto chosen = m_context.services.files.openFile(title, qtFilter(filter), {}, start))
        field->setText(*chosen);
}

// The share chooser starts from what the field holds and writes back only a choice that was not
// cancelled.
void KesProfile::browseShare() {
    if (const auto chosen = m_chooser(QStringLiteral("Distribution Share Point"),
                                      QStringLiteral("Select a Distribution Share Point"), true,
                                      ui->txtProf2DistShare->text()))
        ui->txtProf2DistShare->setText(*chosen);
}

// The DOS chooser starts in the LOGIN folder of the system base.
void KesProfile::browseDos() {
    if (const auto chosen = m_chooser(QStringLiteral("Standard SYS Image File"),
                                      QStringLiteral("Select a .SYS file from the LOGIN directory"),
                                      false, m_context.systemBase + QStringLiteral("LOGIN\\")))
        ui->txtProf2DOS->setText(*chosen);
}

// ---- Parameter pages --------------------------------------------------------------------

void KesProfile::storeShownRows(bool system) {
    // Rows are stored at their absolute position; a name is cut to kNameWidth characters and a
    // value to kValueWidth.
    ParameterTable& table = m_tables[system];
    const int first = m_page[system] * kRowsPerPage;
    for (int i = 0; i < kRowsPerPage; ++i) {
        table.rows[first + i].name = m_names[system][i]->text().left(kNameWidth);
        table.rows[first + i].value = m_values[system][i]->text().left(kValueWidth);
    }
}

void KesProfile::showRows(bool system) {
    // The earlier m_filling is restored rather than cleared, so a call made inside fillPanel keeps
    // the guard up; setText here never stamps rows or marks changes.
    const bool filling = m_filling;
    m_filling = true;
    const ParameterTable& table = m_tables[system];
    const int first = m_page[system] * kRowsPerPage;
    const QString locked = system ? QStringLiteral("ZCLI_") : QStringLiteral("ZPRO_");
    // For a wizard-made record, names starting with ZPRO_ (profile tab) or ZCLI_ (system tab)
    // cannot be edited.
    const bool wizard = m_record.WizardCreated() == 1;
    for (int i = 0; i < kRowsPerPage; ++i) {
        const ParameterRow& row = table.rows[first + i];
        m_names[system][i]->setText(row.name);
        m_values[system][i]->setText(row.value);
        // Labels count rows from 1 across pages: with kRowsPerPage 8, page 2 slot 0 reads
        // "Describe &17 ...".
        m_describe[system][i]->setText(QStringLiteral("Describe &%1 ...").arg(first + i + 1));
        m_names[system][i]->setEnabled(!(wizard && row.name.startsWith(locked)));
    }
    m_filling = filling;
}

void KesProfile::showPage(bool system, int page) {
    // The target is clamped to 0..kLastPage; when it is already shown, nothing is stored or
    // redrawn.
    const int target = std::clamp(page, 0, kLastPage);
    if (target == m_page[system]) return;
    storeShownRows(system);
    // The spinner moves one step at a time; a jump walks the steps.
    while (m_page[system] != target)
        m_page[system] = steppedPage(m_page[system], target > m_page[system]);
    showRows(system);
    QSpinBox* spinner = system ? ui->spnProf4ClientParms : ui->spnProf3Parms;
    // The spinner is corrected only when clamping changed the value, and under a blocker so that
    // showPage is not entered again.
    if (spinner->value() != target) {
        const QSignalBlocker block(spinner);
        spinner->setValue(target);
    }
}

void KesProfile::describe(bool system, int index) {
    // The shown slot maps to its absolute row; the panel's new description is kept, and a change
    // marked, only when accepted.
    const int row = m_page[system] * kRowsPerPage + index;
    KesDescribe panel(m_context, m_names[system][index]->text(),
                      m_tables[system].rows[row].description, this);
    if (panel.exec() == QDialog::Accepted) {
        m_tables[system].rows[row].description = panel.description();
        markChanged();
    }
}

// ---- Saving -----------------------------------------------------------------------------

void KesProfile::writeRecord() {
    ProfileRecord& r = m_record;
    r.setProfileName(ui->txtProf0Name->text());
    // The loaded description is written back unless edited. Edited text first turns "\r\n" into
    // "\n" and then every "\n" into "\r\n", so existing pairs do not become "\r\r\n".
    QString description =
        m_descriptionEdited ? ui->txtProf0Description->toPlainText() : m_description;
    if (m_descriptionEdited)
        description.replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
            .replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    r.setDescription(description);
    const int card = ui->cmbProf1Card->currentIndex();
    const int video = ui->cmbProf1Video->currentIndex();
    // The head item (index 0), or an index beyond the kept codes, writes an empty requirement.
    r.setRequiredAdapter(card > 0 && card < m_cardCodes.size() ? m_cardCodes[card] : QString());
    r.setRequiredVideo(video > 0 && video < m_videoCodes.size() ? m_videoCodes[video] : QString());
    // The text goes through int16 into the unsigned field; save has already refused values above
    // 32767, and empty or non-numeric text gives 0.
    r.setMinRamMB(std::uint16_t(std::int16_t(ui->txtProf1RAM->text().toInt())));
    r.setMinDiskMB(std::uint32_t(ui->txtProf1HDD->text().toLongLong()));
    r.setRaidRequired(ui->chkProf1RAIDRequired->isChecked() ? 1 : 0);
    r.setPreloadEnabled(ui->chkProf2Use->isChecked() ? 1 : 0);
    r.setNeedsPersonalisation(ui->chkProf2Personalise->isChecked() ? 1 : 0);
    r.setPreloadImageFile(ui->txtProf2Pre->text());
    r.setAnswerFile(ui->txtProf2Answer->text());
    r.setAppInstallFile(ui->txtProf2AppInstallFile->text());
    r.setDistSharePoint(ui->txtProf2DistShare->text());
    r.setDosImageFile(ui->txtProf2DOS->text());
    // Type 6 keeps its type, takes the final image field and clears the operating system code.
    // Unattended becomes type 5 with the customization field; anything else becomes type 1 with
    // the final image field.
    if (r.ProfileType() == 6) {
        r.setImageFile(ui->txtProf2Final->text());
        r.setOsCode(0);
    } else if (ui->optProf0Unattended->isChecked()) {
        r.setProfileType(5);
        r.setImageFile(ui->txtProf2Custom->text());
    } else {
        r.setProfileType(1);
        r.setImageFile(ui->txtProf2Final->text());
    }
    // The server name is trimmed of trailing spaces and cut to 96 characters; the short path keeps
    // its first 32.
    const QString server = trimRightSpaces(m_context.settings.ServerName()).left(96);
    r.setServerPath(server);
    r.setServerPathShort(server.left(32));
    // Both tabs' shown rows are stored first, so edits on the current pages reach the record.
    storeShownRows(false);
    storeShownRows(true);
    m_tables[0].toRecord(r, false);
    m_tables[1].toRecord(r, true);
    r.setAssignWizardEnabled(ui->chkProf0AssignAssistEnable->isChecked() ? 1 : 0);
    r.setPowerRestoreBackup(ui->chkProf0KovaBackup->isChecked() ? 1 : 0);
}

// Always returns false, so a check in save can end with return stayOn(...).
bool KesProfile::stayOn(int tab, QWidget* field) {
    ui->tabProf->setCurrentIndex(tab);
    if (field) {
        field->setFocus();
        if (auto* edit = qobject_cast<QLineEdit*>(field)) edit->setCursorPosition(0);
    }
    return false;
}

bool KesProfile::askContinue(const QString& text) {
    return m_context.services.prompter.show(Prompter::Icon::Question, kProfileTitle, text,
                                            Prompter::Yes | Prompter::No,
                                            Prompter::Yes) == Prompter::Yes;
}

bool KesProfile::save() {
    // Checks run in order: the name, then memory, then writeRecord, then share and file checks,
    // which may each ask. A No leaves the panel on the field in question, unsaved.
    if (ui->txtProf0Name->text().trimmed().isEmpty()) {
        m_context.services.prompter.show(Prompter::Icon::Exclamation, kProfileTitle,
                                         QString::fromLatin1(ProfileText::NameMissing),
                                         Prompter::Ok, Prompter::Ok);
        return stayOn(0, ui->txtProf0Name);
    }
    // The minimum memory is a 16-bit field: a larger value would wrap round.
    const QString ram = ui->txtProf1RAM->text().trimmed();
    // Empty memory is allowed and writes 0; non-numeric text or more than 32767 is refused.
    if (!ram.isEmpty() && (!NumericTextAccepted(ram) || ram.toLongLong() > 32767)) {
        m_context.services.prompter.show(Prompter::Icon::Exclamation, kProfileTitle,
                                         ProfileWizardText::ramTooLarge(), Prompter::Ok,
                                         Prompter::Ok);
        return stayOn(1, ui->txtProf1RAM);
    }
    writeRecord();
    ProfileRecord& r = m_record;
    // A new profile is written under handle 0 with record action 4; a stored one uses its handle
    // with action 3.
    std::int32_t handle = m_new ? 0 : m_handle;
    r.setRecordAction(m_new ? 4 : 3);
    const bool wizard = r.WizardCreated() == 1;

    if (r.ProfileType() == 5) {
        QString share = ui->txtProf2DistShare->text();
        // One trailing backslash is removed from both the field and the record.
        if (share.endsWith(QLatin1Char('\\'))) {
            share.chop(1);
            ui->txtProf2DistShare->setText(share);
        }
        r.setDistSharePoint(share);
        // An unreachable share only asks. A reachable one of a wizard-made record is also checked
        // for the setup file its operating system code needs.
        if (!folderValid(share)) {
            if (!askContinue(QString::fromLatin1(ProfileText::ShareNotFound)))
                return stayOn(2, ui->txtProf2DistShare);
        } else if (wizard) {
            const int os = std::int16_t(r.OsCode());
            QString needed;
            QString question;
            if (os == 4 || os == 5 || os == 9 || os == 10 || os == 11) {
                needed = QStringLiteral("Winnt.exe");
                question = QString::fromLatin1(ProfileText::ShareUndetermined);
            } else if (os == 1 || os == 2 || os == 3 || os == 8) {
                const QString templateFile = m_context.paths.nativePath(
                    m_context.systemBase + QStringLiteral("IMGWIZ\\") + r.LanguageCode().trimmed() +
                    QStringLiteral("tpl.tpl"));
                // The setup file name comes from the W9xSetupFile key of the [NLSSTRINGS] section
                // of IMGWIZ\<language>tpl.tpl, with Setup.exe when that is empty. For operating
                // system codes in neither group, needed stays empty and no file is checked.
                needed = ReadSectionValue(templateFile, QStringLiteral("[NLSSTRINGS]"),
                                          QStringLiteral("W9xSetupFile"));
                if (needed.isEmpty()) needed = QStringLiteral("Setup.exe");
                question = shareMissesFileText(needed);
            }
            if (!needed.isEmpty() && !fileValid(share + QLatin1Char('\\') + needed) &&
                !askContinue(question))
                return stayOn(2, ui->txtProf2DistShare);
        }
        const QString base = m_context.systemBase;
        // The system base is cut off the stored share: base "\\SRV\KES\" and share
        // "\\SRV\KES\SHARES\W2K" store "SHARES\W2K". An empty base is skipped, since it would
        // match at position 0.
        const qsizetype at =
            base.isEmpty() ? -1 : r.DistSharePoint().indexOf(base, 0, Qt::CaseInsensitive);
        if (at >= 0) r.setDistSharePoint(r.DistSharePoint().mid(at + base.size()));
    }

    // Only records not made by the wizard lose their operating system code and get the file
    // checks; each invalid file asks, and No stays on that field.
    if (!wizard) {
        r.setOsCode(0);
        const int type = r.ProfileType();
        if (type == 1 && !finalImageValid(ui->txtProf2Final->text()) &&
            !askContinue(QString::fromLatin1(ProfileText::FinalInvalid)))
            return stayOn(2, ui->txtProf2Final);
        if (type == 5) {
            if (!fileValid(ui->txtProf2Answer->text()) &&
                !askContinue(QString::fromLatin1(ProfileText::AnswerInvalid)))
                return stayOn(2, ui->txtProf2Answer);
            if (!fileValid(ui->txtProf2Custom->text()) &&
                !askContinue(QString::fromLatin1(ProfileText::CustomInvalid)))
                return stayOn(2, ui->txtProf2Custom);
        }
        // The pre-load file is checked only when the field is not empty.
        if ((type == 1 || type == 5) && !ui->txtProf2Pre->text().isEmpty() &&
            !fileValid(ui->txtProf2Pre->text()) &&
            !askContinue(QString::fromLatin1(ProfileText::PreloadInvalid)))
            return stayOn(2, ui->txtProf2Pre);
        // The DOS field is checked only for being empty, not for existence; type 6 is exempt.
        if (type != 6 && ui->txtProf2DOS->text().trimmed().isEmpty() &&
            !askContinue(QString::fromLatin1(ProfileText::DosInvalid)))
            return stayOn(2, ui->txtProf2DOS);
    }

    // Changing the type of a stored profile always requests reprepare, whatever onDosChanged set.
    if (!m_new && r.ProfileType() != m_loadedType) m_reprepare = 1;

    const std::int32_t status =
        m_context.reporter.report(m_context.engine.PutFullProfileDetails(handle, r, m_reprepare));
    // A duplicate name returns to the name field without ending the console; m_changed stays set.
    if (status == EngineCode::DuplicateProfileName) return stayOn(0, ui->txtProf0Name);
    if (status != EngineCode::Ok) {
        severeTermination(m_context, Location::ProfileWrite, saveFailedText());
        return false;
    }
    m_context.databasesChanged = true;
    m_handle = handle;
    m_changed = false;

    // A copy of a wizard-made profile shares the original's folder.
    if (m_new && m_mode == ProfileMode::Copy && wizard &&
        isWizardImagePath(r.ImageFile(), m_context.systemBase)) {
        const QString folder = *sharedFolderOf(r.ImageFile());
        const CountResult counted = adjustSharedCount(m_context.paths.nativePath(folder), 1);
        if (counted.end != CountEnd::Done)
            m_context.services.prompter.show(
                Prompter::Icon::Exclamation, kProfileTitle,
                sharedCountProblemText(folder + QStringLiteral("\\") +
                                           QString::fromLatin1(kSharedCountFile),
                                       counted.end),
                Prompter::Ok, Prompter::Ok);
    }
    m_new = false;
    return true;
}

bool KesProfile::saveIfChanged() {
    // Nothing changed and not new: true without calling the engine.
    if (!m_changed && !m_new) return true;
    return save();
}

// ---- Closing ----------------------------------------------------------------------------

void KesProfile::finish(int result) {
    // Frames disabled for a busy profile are enabled again, and m_closed lets callers see that the
    // panel was closed.
    setFramesEnabled(true);
    m_closed = true;
    setResult(result);
    done(result);
}

void KesProfile::ok() {
    // Both tabs' shown rows are stored first, so the clash check sees the current edits.
    storeShownRows(false);
    storeShownRows(true);
    if (const auto clash = findParameterClash(m_tables[0], m_tables[1])) {
        // On a clash the panel moves to the clashing row's tab and page, puts the caret at the end
        // of its name and shows the message; nothing is saved.
        ui->tabProf->setCurrentIndex(clash->system ? 4 : 3);
        showPage(clash->system, clash->row / kRowsPerPage);
        QLineEdit* field = m_names[clash->system][clash->row % kRowsPerPage];
        field->setFocus();
        field->setCursorPosition(field->text().size());
        m_context.services.prompter.show(Prompter::Icon::Exclamation, kProfileTitle,
                                         QString::fromLatin1(kParameterClashText), Prompter::Ok,
                                         Prompter::Ok);
        return;
    }
    // The panel closes only when the save succeeded or nothing needed saving.
    if (saveIfChanged()) finish(QDialog::Accepted);
}

void KesProfile::cancel() {
    // A type 6 profile never asks on cancel; its changes are dropped.
    if (m_record.ProfileType() == 6) m_changed = false;
    if (m_changed) {
        const QString text =
            QString::fromLatin1(m_new ? ProfileText::CancelNew : ProfileText::CancelChanged);
        // No is the default, and any answer but Yes keeps the panel open.
        if (m_context.services.prompter.show(
                Prompter::Icon::Question, QString::fromLatin1(ProfileText::ExitTitle), text,
                Prompter::Yes | Prompter::No, Prompter::No) != Prompter::Yes)
            return;
    }
    finish(QDialog::Rejected);
}

// Escape goes through cancel, so it asks the same question as the Cancel button.
void KesProfile::reject() {
    cancel();
}

void KesProfile::closeEvent(QCloseEvent* event) {
    // Once the console has ended, the close box closes without saving.
    if (m_context.ended) {
        event->accept();
        finish(QDialog::Rejected);
        return;
    }
    // Otherwise the close box saves rather than discards; a failed or refused save keeps the panel
    // open.
    if (saveIfChanged()) {
        event->accept();
        finish(QDialog::Accepted);
    } else {
        event->ignore();
    }
}

} // namespace kes
