/*
 * Runs the BIOS and EC flash setup panel: one dialog whose object names, captions, messages and
 * target folder come from the FlashTexts chosen by its kind. The combo box and m_sources are kept
 * index for index, so a combo index always picks the source at the same position; refreshDrives
 * rebuilds both from the volume lister and keeps the images chosen so far. Setup checks the level
 * and the source, asks before overwriting an existing level, then copies synchronously through
 * flash::makeLevel while m_busy locks the controls and Cancel. installFlashSetup ties the site's
 * Tools commands to a fresh modal panel for each use.
 */
#include "tools/kesflash.h"

#include "ui_kesflash.h"

#include "console/busycursor.h"
#include "console/errorreporter.h"
#include "console/kessite.h"
#include "console/keyfilters.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStorageInfo>
#include <QStyle>

namespace kes {

namespace {

constexpr FlashTexts kBios{
    "BIOS",
    "BIOS Flash Setup",
    "Kestrane - BIOS Flash Setup Error",
    "BIOS",
    "Selected BIOS Flash directory exists.  Are you sure you want to overwrite its contents?",
    "BIOS Flash diskette copied successfully.",
};

constexpr FlashTexts kEc{
    "EC",
    "Embedded Controller Flash Setup",
    "Kestrane - Embedded Controller Flash Setup Error",
    "EC",
    "Selected Embedded Controler Flash directory exists.  Are you sure you want to overwrite "
    "its contents?",
    "Embedded Controller Flash diskette copied successfully.",
};

} // namespace

// Any kind other than Ec gets the BIOS texts.
const FlashTexts& flashTexts(FlashKind kind) {
    return kind == FlashKind::Bios ? kBios : kEc;
}

KesFlash::KesFlash(ConsoleContext& context, FlashKind kind, QWidget* parent)
    : QDialog(parent), m_context(context), m_kind(kind), m_texts(flashTexts(kind)),
      ui(new Ui::KesFlash), m_lister([] { return flash::removableVolumes(); }) {
    ui->setupUi(this);
    // The form is drawn for the BIOS panel; every name carries the panel's own short name.
    const QString own = QString::fromLatin1(m_texts.name);
    // Only object names change here; the ui pointers still reach the same widgets. For the BIOS
    // kind the replace leaves every name as it was, while for EC a control named cmdBIOSOK becomes
    // cmdECOK and the dialog becomes KesEC.
    setObjectName(QStringLiteral("Kes") + own);
    for (QObject* child : findChildren<QObject*>()) {
        QString n = child->objectName();
        if (n.contains(QStringLiteral("BIOS")))
            child->setObjectName(n.replace(QStringLiteral("BIOS"), own));
    }
    setWindowTitle(QString::fromLatin1(m_texts.caption));
    // The list of all mounted volumes is refilled by refreshDrives but kept hidden.
    ui->drvBIOSAllDrives->hide();
    ui->txtBIOSLevel->clear();
    installKeyFilter(ui->txtBIOSLevel, fieldKeys(FirstLetter, QStringLiteral("_"), true));

    connect(ui->cmbBIOSDisketteDrives, &QComboBox::activated, this, &KesFlash::chooseDrive);
    connect(ui->txtBIOSLevel, &QLineEdit::textChanged, this, &KesFlash::levelChanged);
    connect(ui->cmdBIOSImage, &QPushButton::clicked, this, &KesFlash::chooseImage);
    connect(ui->cmdBIOSOK, &QPushButton::clicked, this, &KesFlash::setup);
    connect(ui->cmdBIOSCancel, &QPushButton::clicked, this, &KesFlash::reject);
    connect(ui->cmdBIOSHelp, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("flash"));
    });

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
    // OK starts disabled, because the level box was just cleared and an empty level fails the
    // 1-to-8 length rule.
    levelChanged();
}

KesFlash::~KesFlash() = default;

QString KesFlash::baseFolder() const {
    QString base = m_context.systemBase;
    // A separator is added only when one is missing, so "C:\Kes" and "C:\Kes\" both lead to
    // "C:\Kes\BIOS" before the native conversion.
    if (!base.endsWith(u'\\') && !base.endsWith(u'/')) base += u'\\';
    return m_context.paths.nativePath(base + QString::fromLatin1(m_texts.baseFolder));
}

void KesFlash::setVolumeLister(VolumeLister lister) {
    m_lister = std::move(lister);
    refreshDrives();
}

void KesFlash::showEvent(QShowEvent* event) {
    // Each showing relists the drives, so a diskette inserted while the panel was closed shows up,
    // and the state of OK is worked out again.
    refreshDrives();
    levelChanged();
    QDialog::showEvent(event);
}

// The removable volumes first, then the images chosen while the panel is open.
void KesFlash::refreshDrives() {
    std::vector<flash::Source> images;
    for (const flash::Source& s : m_sources)
        if (s.kind == flash::Source::Kind::Image) images.push_back(s);
    // The selected path is read before m_sources is replaced, because the combo index only has
    // meaning against the old list.
    const QString current =
        ui->cmbBIOSDisketteDrives->currentIndex() >= 0 &&
                ui->cmbBIOSDisketteDrives->currentIndex() < int(m_sources.size())
            ? m_sources[std::size_t(ui->cmbBIOSDisketteDrives->currentIndex())].path
            : QString();
    m_sources = m_lister ? m_lister() : std::vector<flash::Source>{};
    m_sources.insert(m_sources.end(), images.begin(), images.end());

    ui->drvBIOSAllDrives->clear();
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes())
        ui->drvBIOSAllDrives->addItem(volume.rootPath());

    ui->cmbBIOSDisketteDrives->clear();
    int select = m_sources.empty() ? -1 : 0;
    for (std::size_t i = 0; i < m_sources.size(); ++i) {
        ui->cmbBIOSDisketteDrives->addItem(m_sources[i].text);
        // A source with the remembered path takes the selection (the last one if several match).
        // With no match the first entry is chosen, or none (-1) when the list is empty.
        if (m_sources[i].path == current) select = int(i);
    }
    ui->cmbBIOSDisketteDrives->setCurrentIndex(select);
}

void KesFlash::warn(int runTimeError) {
    m_context.services.prompter.show(Prompter::Icon::Exclamation,
                                     QString::fromLatin1(m_texts.errorTitle),
                                     runTimeErrorText(runTimeError), Prompter::Ok, Prompter::Ok);
}

// Reading the label shows whether a diskette is there.
void KesFlash::chooseDrive(int index) {
    if (index < 0 || index >= int(m_sources.size())) return;
    QString label;
    // The label that is read is thrown away; only an error, if one occurs, is shown.
    if (const int error = flash::readLabel(m_sources[std::size_t(index)], label)) warn(error);
}

void KesFlash::chooseImage() {
    const std::optional<QString> file = m_context.services.files.openFile(
        QString::fromLatin1(FlashText::ImageTitle), QString::fromLatin1(FlashText::ImageFilter),
        QString(), QString());
    if (!file) return;
    flash::Source image = flash::imageSource(*file);
    // An image whose label cannot be read is warned about and not added to the list.
    if (const int error = flash::readLabel(image, image.label)) {
        warn(error);
        return;
    }
    // An image whose path is already listed is only selected again, never added a second time.
    for (std::size_t i = 0; i < m_sources.size(); ++i) {
        if (m_sources[i].path == image.path) {
            ui->cmbBIOSDisketteDrives->setCurrentIndex(int(i));
            return;
        }
    }
    // A text of disk.img with a label of L1 shows as "disk.img (L1)"; an empty label adds nothing.
    if (!image.label.isEmpty()) image.text += QStringLiteral(" (") + image.label + u')';
    m_sources.push_back(image);
    ui->cmbBIOSDisketteDrives->addItem(image.text);
    ui->cmbBIOSDisketteDrives->setCurrentIndex(int(m_sources.size()) - 1);
}

void KesFlash::levelChanged() {
    const qsizetype length = ui->txtBIOSLevel->text().size();
    // The length counts the untrimmed text: "ABC" enables OK, while an empty box or nine
    // characters disables it. A running copy keeps OK off whatever the text is.
    ui->cmdBIOSOK->setEnabled(!m_busy && length >= 1 && length <= 8);
}

void KesFlash::showProgress(qint64 done, qint64 total) {
    // A negative total means the size is unknown: a 0..0 range turns the bar into a busy
    // indicator.
    if (total < 0) {
        ui->prgBIOSCopy->setRange(0, 0);
    } else {
        // Raising a zero total to 1 keeps an empty copy from also producing the 0..0 busy range.
        ui->prgBIOSCopy->setRange(0, int(std::max<qint64>(total, 1)));
        ui->prgBIOSCopy->setValue(int(std::min(done, total)));
    }
    // The copy runs on this thread, so pending paint events are handled here to redraw the bar;
    // user input is left queued.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void KesFlash::setup() {
    // Guards against a second Setup starting while a copy runs.
    if (m_busy) return;
    // A pasted text has not been through the key filter: it is checked whole here.
    const std::optional<QString> level = flash::levelName(ui->txtBIOSLevel->text());
    if (!level) {
        // Error codes go to warn, which turns them into text through runTimeErrorText.
        warn(64);
        ui->txtBIOSLevel->setFocus();
        return;
    }
    const int index = ui->cmbBIOSDisketteDrives->currentIndex();
    if (index < 0 || index >= int(m_sources.size())) {
        warn(71);
        return;
    }
    const flash::Source source = m_sources[std::size_t(index)];
    QString label;
    // The chosen source is read again just before the copy, so a source that can no longer be read
    // stops Setup here.
    if (const int error = flash::readLabel(source, label)) {
        warn(error);
        return;
    }
    const QString base = baseFolder();
    // The question is asked only when existingLevel finds the level. Any answer other than OK
    // leaves everything untouched.
    if (!flash::existingLevel(base, *level).isEmpty() &&
        m_context.services.prompter.show(
            Prompter::Icon::Exclamation, QString::fromLatin1(m_texts.caption),
            QString::fromLatin1(m_texts.overwrite), Prompter::Ok | Prompter::Cancel,
            Prompter::Ok) != Prompter::Ok)
        return;

    flash::Result result;
    {
        // The block limits the BusyCursor to the copy, so the normal cursor is back before any
        // message appears.
        m_busy = true;
        BusyCursor busy;
        for (QWidget* w :
             {static_cast<QWidget*>(ui->cmdBIOSOK), static_cast<QWidget*>(ui->cmdBIOSCancel),
              static_cast<QWidget*>(ui->cmdBIOSImage),
              static_cast<QWidget*>(ui->cmbBIOSDisketteDrives),
              static_cast<QWidget*>(ui->txtBIOSLevel)})
            w->setEnabled(false);
        ui->prgBIOSCopy->setValue(0);
        result = flash::makeLevel(
            source, base, *level, [this](qint64 done, qint64 total) { showProgress(done, total); },
            m_fault, m_removeFault);
        // OK is left out here: levelChanged below enables it again only if the level text still
        // qualifies, now that m_busy is false.
        for (QWidget* w :
             {static_cast<QWidget*>(ui->cmdBIOSCancel), static_cast<QWidget*>(ui->cmdBIOSImage),
              static_cast<QWidget*>(ui->cmbBIOSDisketteDrives),
              static_cast<QWidget*>(ui->txtBIOSLevel)})
            w->setEnabled(true);
        m_busy = false;
        levelChanged();
        ui->prgBIOSCopy->setRange(0, 1);
        // The bar ends full on success and empty on failure.
        ui->prgBIOSCopy->setValue(result.error == 0 ? 1 : 0);
    }
    // An old level or a temporary copy that could not be removed whole is said before the
    // outcome of the copy.
    if (!result.notRemoved.isEmpty())
        m_context.services.prompter.show(
            Prompter::Icon::None, QString::fromLatin1(m_texts.caption),
            QStringLiteral("Invalid Directory found while removing subdirectories"), Prompter::Ok,
            Prompter::Ok);
    // Refused entries are reported instead of any error code or success message.
    if (!result.refused.isEmpty()) {
        // An entry of the medium that is no file or folder on it: said by its name.
        m_context.services.prompter.show(Prompter::Icon::Exclamation,
                                         QString::fromLatin1(m_texts.errorTitle),
                                         flash::refusedText(result), Prompter::Ok, Prompter::Ok);
        return;
    }
    if (result.error != 0) {
        warn(result.error);
        return;
    }
    m_context.services.prompter.show(
        Prompter::Icon::Information, QString::fromLatin1(m_texts.caption),
        QString::fromLatin1(m_texts.success), Prompter::Ok, Prompter::Ok);
}

void KesFlash::reject() {
    // Cancel, Escape and closing the window all do nothing while m_busy is set.
    if (!m_busy) QDialog::reject();
}

void installFlashSetup(ConsoleContext& context, KesSite& site) {
    // The lambda captures context and site by reference, so context must outlive this connection.
    QObject::connect(&site, &KesSite::commandRequested, &site, [&context, &site](SiteCommand c) {
        if (c != SiteCommand::ToolsBIOSAltDiskette && c != SiteCommand::ToolsBIOS &&
            c != SiteCommand::ToolsECFlash)
            return;
        // Both BIOS commands open the BIOS kind. The panel lives on the stack and is destroyed
        // when exec returns, so every command gets a new one.
        KesFlash panel(context, c == SiteCommand::ToolsECFlash ? FlashKind::Ec : FlashKind::Bios,
                       &site);
        panel.exec();
    });
    for (SiteCommand c :
         {SiteCommand::ToolsBIOSAltDiskette, SiteCommand::ToolsBIOS, SiteCommand::ToolsECFlash})
        site.setCommandBuilt(c, true);
}

} // namespace kes
