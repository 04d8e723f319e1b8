/*
 * Runs the clone-image naming panel and the ImageNamer built on it. ok() checks, in order, the
 * name, its form, the OS choice, that the store has no description of that name, that an image
 * number is free, and the free space on two drives. It then creates the store and writes a
 * description marked pending for the image file of that number. Only a successful write sets
 * imageName and accepts. DialogImageNamer shows one panel per naming, and its drop removes a
 * pending reservation by name.
 */
#include "profiles/kespqid.h"

#include "imaging/imagestore.h"
#include "platform/codepage.h"
#include "profiles/cloneimages.h"
#include "ui_kespqid.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QPushButton>

namespace kes {

using namespace cloneimages;

KesPQID::KesPQID(ConsoleContext& context, const QString& donorName, QWidget* parent,
                 FreeSpaceProbe* probe)
    : QDialog(parent), m_context(context), ui(std::make_unique<Ui::KesPQID>()), m_probe(probe),
      m_donor(donorName) {
    ui->setupUi(this);
    // A null probe is replaced by one the panel owns; m_ownProbe keeps it alive for as long as
    // m_probe points to it.
    if (!m_probe) {
        m_ownProbe = std::make_unique<StorageFreeSpace>();
        m_probe = m_ownProbe.get();
    }
    setWindowTitle(QStringLiteral("Creating Clone Image - ") + donorName);
    ui->KesPQIDCombo1->addItem(QString::fromLatin1(PQIDText::ChooseOS));
    for (int i = kFirstOffered; i < int(std::size(kOperatingSystems)); ++i)
        ui->KesPQIDCombo1->addItem(QString::fromLatin1(kOperatingSystems[i].text));
    ui->KesPQIDText1->setMaxLength(int(imaging::kMaxImageNameLength));
    m_store = storeFolder(context);
    const QStringList names = existingImageNames(m_store);
    ui->lstPQIDExisting->addItems(
        names.isEmpty() ? QStringList{QString::fromLatin1(kNoExistingImages)} : names);
    connect(ui->cmdPQIDOK, &QPushButton::clicked, this, &KesPQID::ok);
    connect(ui->cmdPQIDCancel, &QPushButton::clicked, this, &KesPQID::reject);
    connect(ui->cmdPQIDHelp, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("cloneimages"));
    });
}

KesPQID::~KesPQID() = default;

bool KesPQID::refuse(const char* title, const QString& text) {
    m_context.services.prompter.show(Prompter::Icon::Exclamation, QString::fromLatin1(title), text,
                                     Prompter::Ok, Prompter::Ok);
    return false;
}

void KesPQID::ok() {
    const QString name = ui->KesPQIDText1->text().trimmed();
    if (name.isEmpty()) {
        refuse(PQIDText::NoNameTitle, QString::fromLatin1(PQIDText::NoName));
        ui->KesPQIDText1->setFocus();
        return;
    }
    if (const QString why = nameProblem(name); !why.isEmpty()) {
        refuse(Text::BadNameTitle, Text::badName(why));
        ui->KesPQIDText1->setFocus();
        return;
    }
    // As in the import panel, index 0 is the placeholder and os maps to
    // kOperatingSystems[kFirstOffered + os - 1].
    const int os = ui->KesPQIDCombo1->currentIndex();
    if (os < 1) {
        refuse(PQIDText::NoOSTitle, QString::fromLatin1(PQIDText::NoOS));
        ui->KesPQIDCombo1->setFocus();
        return;
    }
    const std::string store = QFile::encodeName(m_store).toStdString();
    const std::string bytes = *nameBytes(name);
    if (imaging::findDescription(store, bytes)) {
        refuse(Text::ExistsTitle, QString::fromLatin1(Text::Exists));
        ui->KesPQIDText1->setFocus();
        return;
    }
    const imaging::NumberScan scan = imaging::nextFreeNumber(store);
    if (scan.missingImage) {
        refuse(Text::MissingImageTitle, Text::missingImage(QFile::decodeName(
                                            QByteArray::fromStdString(*scan.missingImage))));
        // Unlike the other refusals, a missing image file also disables OK, so the panel can then
        // only be cancelled.
        ui->cmdPQIDOK->setEnabled(false);
        return;
    }
    if (scan.number == imaging::kNoImageNumber) {
        refuse(Text::TooManyTitle, QString::fromLatin1(Text::TooMany));
        return;
    }
    // The first free-space check is on the volume of the process's current folder. When the probe
    // finds no volume, the message names the folder itself.
    const QString current = QDir::currentPath();
    const auto volume = m_probe->volumeOf(current);
    if (!freeSpaceAllowsNewProfile(m_context.services.prompter, volume,
                                   QStringLiteral("drive ") +
                                       (volume ? volume->mountPoint : current)))
        return;
    // The second check is on the volume that holds the system base folder; if either check returns
    // false, OK stops with nothing written.
    if (!freeSpaceAllowsNewProfile(
            m_context.services.prompter, m_probe->volumeOf(m_context.systemBaseFolder()),
            QStringLiteral("the drive which contains ") + m_context.systemBase))
        return;

    imaging::ImageDescription description;
    description.name = bytes;
    description.donorName = toWindows1252(m_donor).toStdString();
    description.operatingSystem = kOperatingSystems[kFirstOffered + os - 1].code;
    description.image = imaging::imageFileName(scan.number);
    // The pending mark makes this description a reservation for an image not yet captured; it is
    // the kind of entry drop removes.
    description.pending = true;
    if (!makeStore(m_store)) {
        refuse(PQIDText::WriteTitle, QStringLiteral("The image store ") + m_store +
                                         QStringLiteral(" cannot be created."));
        return;
    }
    // The write can still find the name taken, and that case gets the same message as the earlier
    // lookup; other errors show the store's own text.
    const imaging::StoreStatus written = imaging::writeNewDescription(store, description);
    if (!written) {
        if (written.error == imaging::StoreError::Exists)
            refuse(Text::ExistsTitle, QString::fromLatin1(Text::Exists));
        else
            refuse(PQIDText::WriteTitle, QString::fromStdString(written.message));
        return;
    }
    // Set only after the description is written, so a non-empty imageName means the reservation
    // exists.
    m_imageName = name;
    m_imageFile = QString::fromStdString(description.image);
    accept();
}

namespace {

class DialogImageNamer : public ImageNamer {
public:
    DialogImageNamer(ConsoleContext& context, QWidget* parent)
        : m_context(context), m_parent(parent) {}

    std::optional<QString> name(const QString& donorName) override {
        KesPQID panel(m_context, donorName, m_parent);
        // Forces the arrow cursor while the panel is open, so a cursor set by the caller does not
        // show over it; it is restored right after exec.
        QApplication::setOverrideCursor(Qt::ArrowCursor);
        const int answer = panel.exec();
        QApplication::restoreOverrideCursor();
        // Cancel and an accepted panel with no name both give no name.
        if (answer != QDialog::Accepted || panel.imageName().isEmpty()) return std::nullopt;
        return panel.imageName();
    }

    bool drop(const QString& imageName) override {
        // A name with no byte form fails the drop before the store is touched.
        const std::optional<std::string> bytes = nameBytes(imageName);
        if (!bytes) return false;
        const imaging::StoreStatus dropped = imaging::dropReservation(
            QFile::encodeName(storeFolder(m_context)).toStdString(), *bytes);
        // A reservation that is already gone counts as dropped, so dropping the same name twice
        // succeeds.
        if (dropped || dropped.error == imaging::StoreError::NotFound) return true;
        m_context.services.prompter.show(
            Prompter::Icon::Exclamation, QString::fromLatin1(PQIDText::WriteTitle),
            QString::fromStdString(dropped.message), Prompter::Ok, Prompter::Ok);
        return false;
    }

private:
    ConsoleContext& m_context;
    // The QPointer turns null if the parent widget is destroyed, so later panels are then shown
    // with no parent rather than over a deleted widget.
    QPointer<QWidget> m_parent;
};

} // namespace

std::unique_ptr<ImageNamer> makeImageNamer(ConsoleContext& context, QWidget* parent) {
    return std::make_unique<DialogImageNamer>(context, parent);
}

} // namespace kes
