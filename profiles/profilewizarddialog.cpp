/*
 * Runs the multi-page wizard that defines a new profile: its type, name and folder, operating
 * system and language, source (a stored image or a distribution share), minimum hardware, and
 * profile and system parameters. Each page is checked when the user leaves it, and the values that
 * pass are written into m_profile, so later pages read what earlier ones stored. The parameters
 * page is the last check and creates the profile's folder on disk. DialogProfileWizard adapts the
 * dialog to the ProfileWizard interface: it runs the wizard modally, then fills the record and the
 * summary text from m_profile.
 */
#include "profiles/profilewizarddialog.h"

#include "console/keyfilters.h"
#include "engine/tables.h"
#include "profiles/assignwizardrules.h"
#include "ui_profilewizarddialog.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>

namespace kes {

namespace {

// Title of every refusal box and of the missing-setup-file question.
const QString kTitle = QString::fromLatin1(ProfileWizardText::Title);

// The editors of the parameter tables filter keys as the profile notebook's parameter fields
// do: names upper-cased letters, digits and "_"; values the characters a value may hold.
class ParameterDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        // Only line-edit editors are limited; any other editor is returned as the base delegate
        // made it. Column 0 holds names, column 1 values, and any further column descriptions,
        // which get a width limit but no key filter.
        if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
            switch (index.column()) {
            case 0:
                edit->setMaxLength(ProfileRecord::paramWidth(ParamArray::SystemParamNames));
                installKeyFilter(edit, fieldKeys(FirstLetter, QStringLiteral("_"), true));
                break;
            case 1:
                edit->setMaxLength(ProfileRecord::paramWidth(ParamArray::SystemParamDefaults));
                installKeyFilter(edit,
                                 fieldKeys(FirstLetterDigitOrExtra, parameterValueExtras(), false));
                break;
            default:
                edit->setMaxLength(ProfileRecord::paramWidth(ParamArray::SystemParamDescriptions));
                break;
            }
        }
        return editor;
    }
};

} // namespace

// Turns a folder under the shares root into share text. For example, with root /srv/shares,
// /srv/shares/SRV1/DIST/NT4 gives \\SRV1\DIST\NT4. /srv/shares/SRV1 names only a server, and the
// root itself or a path outside it fails the prefix test; each of these comes back as given.
QString pathTextOf(const PathMap& paths, const QString& nativePath) {
    const QString root = QDir(paths.sharesRoot()).absolutePath();
    const QString path = QDir(nativePath).absolutePath();
    if (!path.startsWith(root + u'/')) return nativePath;
    QString rest = path.mid(root.size() + 1);
    if (!rest.contains(u'/')) return nativePath; // a server, not a share
    return QStringLiteral("\\\\") + rest.replace(u'/', u'\\');
}

KesProfileWizard::KesProfileWizard(ConsoleContext& context, const QString& systemBase,
                                   QWidget* parent)
    : QWizard(parent), m_context(context), m_systemBase(systemBase),
      ui(std::make_unique<Ui::KesProfileWizard>()) {
    ui->setupUi(this);
    setWizardStyle(QWizard::ClassicStyle);
    setOption(QWizard::NoBackButtonOnStartPage, true);
    setOption(QWizard::HaveHelpButton, true);
    connect(this, &QWizard::helpRequested, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("profilewizard"));
    });

    // Type page: the folder follows the name until it is typed itself; while there is no
    // folder, the "Files in" line names IMGWIZ itself.
    const auto showFolder = [this] {
        const QString folder = ui->txtPwiz0Folder->text().trimmed();
        ui->lblPwiz0FolderPath->setText((folder.isEmpty()
                                             ? wizardFoldersText(m_systemBase)
                                             : profileFolderText(m_systemBase, folder)) +
                                        u'\\');
    };
    // textEdited fires only for the user's own typing, so the setText below does not mark the
    // folder as typed. Clearing the folder field lets the name drive it again.
    connect(ui->txtPwiz0Name, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (!m_folderTyped) ui->txtPwiz0Folder->setText(text.trimmed().left(kWizardFolderWidth));
    });
    connect(ui->txtPwiz0Folder, &QLineEdit::textEdited, this,
            [this] { m_folderTyped = !ui->txtPwiz0Folder->text().isEmpty(); });
    // textChanged fires for both typed and programmatic changes, so the path label follows either
    // source.
    connect(ui->txtPwiz0Folder, &QLineEdit::textChanged, this, showFolder);
    showFolder();

    // Operating system and language.
    ui->cmbPwiz1OpSys->addItem(QStringLiteral("[Please select the Operating System]"), -1);
    // Codes run upward from 0 until operatingSystemText gives an empty text. Each item's data is
    // its code, and the placeholder's -1 is what validateOs refuses.
    for (int code = 0; !operatingSystemText(code).isEmpty(); ++code)
        ui->cmbPwiz1OpSys->addItem(operatingSystemText(code), code);
    ui->cmbPwiz1Language->addItem(QStringLiteral("[Please select the Language]"), QString());
    for (const char* code : {"ENG", "FRE", "GER", "ITA", "SPA", "JPN", "CHT", "CHS", "DAN", "DUT",
                             "FIN", "NOR", "SWE", "BZP", "POR"})
        ui->cmbPwiz1Language->addItem(languageName(QString::fromLatin1(code)),
                                      QString::fromLatin1(code));
    // Index 1 is the first real language (ENG), so the placeholder is not preselected.
    ui->cmbPwiz1Language->setCurrentIndex(1);

    // Source.
    connect(ui->cmdPwiz2DistShareBrowse, &QPushButton::clicked, this,
            &KesProfileWizard::browseShare);

    // Hardware.
    ui->cmbPwiz3Card->addItem(QStringLiteral("[Any Adapter - Don't care]"), QString());
    // value(i) yields an empty description when the description list is shorter than the code
    // list.
    for (qsizetype i = 0; i < m_context.codes.networkCodes.size(); ++i)
        ui->cmbPwiz3Card->addItem(m_context.codes.networkDescriptions.value(i),
                                  m_context.codes.networkCodes.at(i));
    ui->cmbPwiz3Video->addItem(QStringLiteral("[Any Video - Don't care]"), QString());
    for (qsizetype i = 0; i < m_context.codes.videoCodes.size(); ++i)
        ui->cmbPwiz3Video->addItem(m_context.codes.videoDescriptions.value(i),
                                   m_context.codes.videoCodes.at(i));
    installKeyFilter(ui->txtPwiz3RAM, numericKeys());
    installKeyFilter(ui->txtPwiz3HDD, numericKeys());

    // Parameters.
    for (QTableWidget* table : {ui->tblPwiz4Profile, ui->tblPwiz4System}) {
        table->setItemDelegate(new ParameterDelegate(table));
        table->setColumnWidth(0, 170);
        table->setColumnWidth(1, 130);
    }
    // Each table holds at most ParamCount rows. A new row starts with the table's name prefix and
    // opens its name cell for editing.
    const auto add = [this](QTableWidget* table, const char* prefix) {
        if (table->rowCount() >= ProfileRecord::ParamCount) return;
        addRow(table, {QString::fromLatin1(prefix), QString(), QString()});
        table->setCurrentCell(table->rowCount() - 1, 0);
        table->editItem(table->item(table->rowCount() - 1, 0));
    };
    // Does nothing when no row is current.
    const auto remove = [](QTableWidget* table) {
        if (table->currentRow() >= 0) table->removeRow(table->currentRow());
    };
    connect(ui->cmdPwiz4AddProfile, &QPushButton::clicked, this,
            [=, this] { add(ui->tblPwiz4Profile, kProfileParameterPrefix); });
    connect(ui->cmdPwiz4AddSystem, &QPushButton::clicked, this,
            [=, this] { add(ui->tblPwiz4System, kSystemParameterPrefix); });
    connect(ui->cmdPwiz4RemoveProfile, &QPushButton::clicked, this,
            [=, this] { remove(ui->tblPwiz4Profile); });
    connect(ui->cmdPwiz4RemoveSystem, &QPushButton::clicked, this,
            [=, this] { remove(ui->tblPwiz4System); });
}

KesProfileWizard::~KesProfileWizard() = default;

// Appends one row of three cells; the table takes ownership of the items.
void KesProfileWizard::addRow(QTableWidget* table, const WizardParameter& parameter) {
    const int row = table->rowCount();
    table->insertRow(row);
    table->setItem(row, 0, new QTableWidgetItem(parameter.name));
    table->setItem(row, 1, new QTableWidgetItem(parameter.value));
    table->setItem(row, 2, new QTableWidgetItem(parameter.description));
}

// A cell with no item reads as an empty string. Rows keep table order, so a row index from
// checkParameters points back at the same table row.
std::vector<WizardParameter> KesProfileWizard::rows(const QTableWidget* table) {
    std::vector<WizardParameter> out;
    const auto text = [table](int row, int column) {
        const QTableWidgetItem* item = table->item(row, column);
        return item ? item->text() : QString();
    };
    for (int row = 0; row < table->rowCount(); ++row)
        out.push_back({text(row, 0), text(row, 1), text(row, 2)});
    return out;
}

// The source page is rebuilt on every visit, so a type or OS changed after going Back shows the
// matching frame and images. Default parameters are added only on the first visit, so the user's
// rows survive Back and Next.
void KesProfileWizard::initializePage(int id) {
    QWizard::initializePage(id);
    if (id == SourcePage) {
        const bool clone = m_profile.type == ProfileType::OsClone;
        ui->frmPwiz2Image->setVisible(clone);
        ui->frmPwiz2DistShare->setVisible(!clone);
        if (clone) fillImages();
    } else if (id == ParametersPage && !m_parametersFilled) {
        m_parametersFilled = true;
        for (const WizardParameter& p : defaultProfileParameters())
            addRow(ui->tblPwiz4Profile, p);
        for (const WizardParameter& p : defaultSystemParameters())
            addRow(ui->tblPwiz4System, p);
    }
}

// Images whose OS short code maps to no code are listed for every OS; the others only for the
// chosen OS. m_images stays parallel to the list rows so validateSource can index it by row. The
// image chosen earlier is reselected by matching its description.
void KesProfileWizard::fillImages() {
    const QString chosen = m_profile.image.description;
    ui->lstPwiz2Images->clear();
    m_images.clear();
    for (const StoreImage& image : storeImages(m_context.paths, m_systemBase)) {
        const int code = osCodeOfImage(image.osShortCode);
        if (code >= 0 && code != m_profile.osCode) continue;
        m_images.push_back(image);
        auto* row = new QTreeWidgetItem(ui->lstPwiz2Images);
        row->setText(0, image.name);
        row->setText(1, code >= 0 ? operatingSystemText(code) : image.osShortCode);
        row->setText(2, image.image.section(u'\\', -1));
        if (image.description == chosen) ui->lstPwiz2Images->setCurrentItem(row);
    }
    // The placeholder row cannot be selected, and with m_images empty any row index fails
    // validateSource's bounds test.
    if (m_images.empty()) {
        auto* row = new QTreeWidgetItem(ui->lstPwiz2Images);
        row->setText(0, QStringLiteral("[No existing images found]"));
        row->setFlags(Qt::NoItemFlags);
    }
    for (int column = 0; column < 3; ++column)
        ui->lstPwiz2Images->resizeColumnToContents(column);
}

// Starts at the shares root when the field is empty, otherwise at the native form of the typed
// text. The chosen folder is written back as share text when it lies under the root.
void KesProfileWizard::browseShare() {
    const QString current = ui->txtPwiz2DistShare->text().trimmed();
    const std::optional<QString> folder = m_context.services.files.chooseFolder(
        QStringLiteral("Distribution Share Point"),
        current.isEmpty() ? m_context.paths.sharesRoot() : m_context.paths.nativePath(current));
    if (folder) ui->txtPwiz2DistShare->setText(pathTextOf(m_context.paths, *folder));
}

// The message is shown first, then focus moves to the offending field; a null field leaves focus
// where it is.
void KesProfileWizard::refuse(const QString& message, QWidget* field) {
    m_context.services.prompter.show(Prompter::Icon::Exclamation, kTitle, message, Prompter::Ok,
                                     Prompter::Ok);
    if (field) field->setFocus();
}

// Called by QWizard on Next and Finish; false keeps the user on the current page.
bool KesProfileWizard::validateCurrentPage() {
    switch (currentId()) {
    case TypePage:
        return validateType();
    case OsPage:
        return validateOs();
    case SourcePage:
        return validateSource();
    case HardwarePage:
        return validateHardware();
    case ParametersPage:
        return validateParameters();
    default:
        return true;
    }
}

bool KesProfileWizard::validateType() {
    const QString name = ui->txtPwiz0Name->text().trimmed();
    if (name.isEmpty()) {
        refuse(ProfileWizardText::nameMissing(), ui->txtPwiz0Name);
        return false;
    }
    std::vector<ProfileListEntry> entries;
    // A failed list read has already been reported by the reporter, so the page is just kept with
    // no refusal of its own.
    if (m_context.reporter.report(m_context.engine.GetProfileList(entries)) != EngineCode::Ok)
        return false;
    for (const ProfileListEntry& entry : entries) {
        QString other = entry.skeleton.ProfileName();
        // Stored names may carry a NUL and padding; only the text before the NUL, trimmed, is
        // compared, ignoring case.
        if (const qsizetype nul = other.indexOf(QChar(0)); nul >= 0) other.truncate(nul);
        if (other.trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            refuse(ProfileWizardText::nameTaken(), ui->txtPwiz0Name);
            return false;
        }
    }
    const QString folder = ui->txtPwiz0Folder->text().trimmed();
    if (const std::optional<QString> problem = folderNameProblem(folder)) {
        refuse(*problem, ui->txtPwiz0Folder);
        return false;
    }
    const QString folderText = profileFolderText(m_systemBase, folder);
    // The folder must not exist yet, because validateParameters creates it.
    if (QFileInfo::exists(m_context.paths.nativePath(folderText))) {
        refuse(ProfileWizardText::folderExists(folderText), ui->txtPwiz0Folder);
        return false;
    }
    const std::uint8_t type =
        ui->optPwiz0Clone->isChecked() ? ProfileType::OsClone : ProfileType::OsInstall;
    // A stored image belongs to the clone type only, so switching type drops it.
    if (type != m_profile.type) m_profile.image = StoreImage();
    m_profile.type = type;
    m_profile.name = name;
    m_profile.folder = folder;
    m_profile.description = ui->txtPwiz0Description->toPlainText().trimmed();
    // Folding CR LF to LF before expanding LF keeps existing CR LF pairs from doubling. For
    // example, "a\r\nb\nc" becomes "a\nb\nc", then "a\r\nb\r\nc".
    m_profile.description.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    m_profile.description.replace(u'\n', QStringLiteral("\r\n"));
    return true;
}

bool KesProfileWizard::validateOs() {
    const int code = ui->cmbPwiz1OpSys->currentData().toInt();
    if (code < 0) {
        refuse(ProfileWizardText::osMissing(), ui->cmbPwiz1OpSys);
        return false;
    }
    const QString language = ui->cmbPwiz1Language->currentData().toString();
    if (language.isEmpty()) {
        refuse(ProfileWizardText::languageMissing(), ui->cmbPwiz1Language);
        return false;
    }
    m_profile.osCode = code;
    m_profile.language = language;
    return true;
}

bool KesProfileWizard::validateSource() {
    if (m_profile.type == ProfileType::OsClone) {
        // A null current item gives -1, which the bounds test refuses along with the placeholder
        // row.
        const int row = ui->lstPwiz2Images->indexOfTopLevelItem(ui->lstPwiz2Images->currentItem());
        if (row < 0 || row >= int(m_images.size())) {
            refuse(ProfileWizardText::imageMissing(), ui->lstPwiz2Images);
            return false;
        }
        m_profile.image = m_images[std::size_t(row)];
        return true;
    }
    QString share = ui->txtPwiz2DistShare->text().trimmed();
    // Trailing backslashes are stripped while more than two characters remain, so "\\SRV\DIST\"
    // becomes "\\SRV\DIST" and a bare "\\" is kept. The cleaned text is put back into the field.
    while (share.endsWith(u'\\') && share.size() > 2)
        share.chop(1);
    ui->txtPwiz2DistShare->setText(share);
    if (share.isEmpty()) {
        refuse(ProfileWizardText::shareMissing(), ui->txtPwiz2DistShare);
        return false;
    }
    const QString native = m_context.paths.nativePath(share);
    if (!QFileInfo(native).isDir()) {
        refuse(ProfileWizardText::shareNotFound(), ui->txtPwiz2DistShare);
        return false;
    }
    const QString setup =
        requiredSetupFile(m_context.paths, m_systemBase, m_profile.osCode, m_profile.language);
    // A missing setup file only warns. The default answer is No, and only Yes lets the share be
    // accepted.
    if (!setup.isEmpty() && PathMap::findEntry(native, setup).isEmpty()) {
        const Prompter::Button answer = m_context.services.prompter.show(
            Prompter::Icon::Question, kTitle, ProfileWizardText::setupFileMissing(setup),
            Prompter::Yes | Prompter::No, Prompter::No);
        if (answer != Prompter::Yes) {
            ui->txtPwiz2DistShare->setFocus();
            return false;
        }
    }
    m_profile.distributionShare = share;
    return true;
}

bool KesProfileWizard::validateHardware() {
    const QString ram = ui->txtPwiz3RAM->text().trimmed();
    const QString disk = ui->txtPwiz3HDD->text().trimmed();
    // The RAM text must pass NumericTextAccepted and not exceed 32767. The disk size has no upper
    // bound here.
    if (!NumericTextAccepted(ram) || ram.toLongLong() > 32767) {
        refuse(ProfileWizardText::ramTooLarge(), ui->txtPwiz3RAM);
        return false;
    }
    if (!NumericTextAccepted(disk)) {
        refuse(QStringLiteral("The minimum hard disk size must be a number."), ui->txtPwiz3HDD);
        return false;
    }
    m_profile.ramMB = ram.toInt();
    m_profile.diskMB = disk.toInt();
    m_profile.adapter = ui->cmbPwiz3Card->currentData().toString();
    m_profile.video = ui->cmbPwiz3Video->currentData().toString();
    m_profile.raidRequired = ui->chkPwiz3RAIDRequired->isChecked();
    return true;
}

// Runs last on the final page, so the profile folder is created only after every page has passed.
// A creation failure keeps the wizard open with its message.
bool KesProfileWizard::validateParameters() {
    const ParameterCheck check =
        checkParameters(rows(ui->tblPwiz4Profile), rows(ui->tblPwiz4System));
    if (!check.parameters) {
        // The check names the table and row of its first problem; that row is made current before
        // the refusal.
        QTableWidget* table = check.system ? ui->tblPwiz4System : ui->tblPwiz4Profile;
        table->setCurrentCell(check.row, 0);
        refuse(check.problem, table);
        return false;
    }
    m_profile.parameters = *check.parameters;
    m_profile.assignWizard = ui->chkPwiz4AssignWizard->isChecked();
    const QString problem = createProfileFolder(m_context.paths, m_systemBase, m_profile);
    if (!problem.isEmpty()) {
        refuse(problem, nullptr);
        return false;
    }
    return true;
}

namespace {

class DialogProfileWizard : public ProfileWizard {
public:
    DialogProfileWizard(ConsoleContext& context, QWidget* parent)
        : m_context(context), m_parent(parent) {}

    // Returns 33 when no system base is known, 32 when the wizard is cancelled and 0 after filling
    // record and text. The console's own system base wins; the incoming text is used only when
    // that base is empty, cut at its first NUL and trimmed.
    std::int32_t GetProfileWizardDetails(ProfileRecord& record, QString& text) override {
        // The system base comes with the text; the console's own is the same.
        QString base = m_context.systemBase;
        if (base.isEmpty()) {
            base = text;
            if (const qsizetype nul = base.indexOf(QChar(0)); nul >= 0) base.truncate(nul);
            base = base.trimmed();
        }
        if (base.isEmpty()) return 33; // nowhere to put the profile's folder
        KesProfileWizard wizard(m_context, base, m_parent);
        if (wizard.exec() != QDialog::Accepted) return 32;
        writeWizardRecord(wizard.profile(), base, m_context.settings.ServerName(), record);
        text = wizardSummary(wizard.profile(), base);
        return 0;
    }

private:
    ConsoleContext& m_context;
    // QPointer turns null if the parent widget is destroyed, so a later run gets a null parent
    // rather than a dangling one.
    QPointer<QWidget> m_parent;
};

} // namespace

// The dialog-backed wizard behind the ProfileWizard interface; it keeps the context by reference,
// so the context must outlive it.
std::unique_ptr<ProfileWizard> makeProfileWizard(ConsoleContext& context, QWidget* parent) {
    return std::make_unique<DialogProfileWizard>(context, parent);
}

} // namespace kes
