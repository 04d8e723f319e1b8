/*
 * Runs the import panel. The constructor fills the OS list, a placeholder followed by the systems
 * from kFirstOffered on, and the list of existing image names. ok() checks in order and then
 * starts a worker thread that calls imaging::importImage. The worker and the user-interface thread
 * share only m_progress (atomic counters and a cancel flag), m_done and m_result, and m_result is
 * read only after m_done is seen and the thread joined. A 50 ms timer drives poll(), which moves
 * the bar and, once the worker is done, turns the result into acceptance or a message.
 */
#include "profiles/kesimportpqid.h"

#include "console/kessite.h"
#include "imaging/cloneimage.h"
#include "platform/codepage.h"
#include "profiles/cloneimages.h"
#include "ui_kesimportpqid.h"

#include <QFile>
#include <QFileInfo>
#include <QPushButton>

namespace kes {

using namespace cloneimages;

QString ImportPQIDText::notAnImage(const QString& why) {
    return why + QStringLiteral("  Only clone images made by Kestrane can be imported: the "
                                "deployment agent could never deploy this file.");
}

KesImportPQID::KesImportPQID(ConsoleContext& context, QWidget* parent)
    : QDialog(parent), m_context(context), ui(std::make_unique<Ui::KesImportPQID>()) {
    ui->setupUi(this);
    ui->KesImpPQIDCombo1->addItem(QString::fromLatin1(ImportPQIDText::ChooseOS));
    for (int i = kFirstOffered; i < int(std::size(kOperatingSystems)); ++i)
        ui->KesImpPQIDCombo1->addItem(QString::fromLatin1(kOperatingSystems[i].text));
    // Caps the name field at the store's longest image name.
    ui->KesImpPQIDText2->setMaxLength(int(imaging::kMaxImageNameLength));
    m_store = storeFolder(context);
    const QStringList names = existingImageNames(m_store);
    ui->lstImpPQIDExisting->addItems(
        names.isEmpty() ? QStringList{QString::fromLatin1(kNoExistingImages)} : names);
    // Hides the wait label and the progress bar and enables the inputs until a copy starts.
    setCopying(false);
    connect(ui->cmdImpPQIDOK, &QPushButton::clicked, this, &KesImportPQID::ok);
    connect(ui->cmdImpPQIDCancel, &QPushButton::clicked, this, &KesImportPQID::reject);
    connect(ui->KesImpPQIDBrowse, &QPushButton::clicked, this, &KesImportPQID::browse);
    connect(ui->cmdImpPQIDHelp, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("imageimport"));
    });
    m_poll.setInterval(50);
    connect(&m_poll, &QTimer::timeout, this, &KesImportPQID::poll);
}

// Destroying the panel mid-copy sets the cancel flag and waits for the worker. The thread captures
// this and writes m_result, and destroying a joinable std::thread ends the program.
KesImportPQID::~KesImportPQID() {
    if (m_worker.joinable()) {
        m_progress.cancel.store(true);
        m_worker.join();
    }
}

// Shows an exclamation message with a single OK button and always returns false.
bool KesImportPQID::refuse(const char* title, const QString& text) {
    m_context.services.prompter.show(Prompter::Icon::Exclamation, QString::fromLatin1(title), text,
                                     Prompter::Ok, Prompter::Ok);
    return false;
}

void KesImportPQID::browse() {
    const std::optional<QString> chosen = m_context.services.files.openFile(
        QString::fromLatin1(ImportPQIDText::Title), QStringLiteral("PQ Image File (*.PQI *.pqi)"),
        QStringLiteral("PQI"), QFileInfo(ui->KesImpPQIDText1->text().trimmed()).path());
    if (chosen) ui->KesImpPQIDText1->setText(*chosen);
}

void KesImportPQID::setCopying(bool copying) {
    ui->lblImpPQIDWait->setVisible(copying);
    ui->prgImpPQIDCopy->setVisible(copying);
    for (QWidget* w : std::initializer_list<QWidget*>{ui->KesImpPQIDText1, ui->KesImpPQIDBrowse,
                                                      ui->KesImpPQIDText2, ui->KesImpPQIDCombo1,
                                                      ui->cmdImpPQIDOK, ui->lstImpPQIDExisting})
        w->setEnabled(!copying);
}

void KesImportPQID::ok() {
    // Direct calls while the worker runs do nothing; setCopying also disables the OK button then.
    if (copying()) return;
    const QString sourceText = ui->KesImpPQIDText1->text().trimmed();
    if (sourceText.isEmpty()) {
        refuse(ImportPQIDText::NoSourceTitle, QString::fromLatin1(ImportPQIDText::NoSource));
        ui->KesImpPQIDText1->setFocus();
        return;
    }
    const QString name = ui->KesImpPQIDText2->text().trimmed();
    if (name.isEmpty()) {
        refuse(ImportPQIDText::NoNameTitle, QString::fromLatin1(ImportPQIDText::NoName));
        ui->KesImpPQIDText2->setFocus();
        return;
    }
    if (const QString why = nameProblem(name); !why.isEmpty()) {
        refuse(Text::BadNameTitle, Text::badName(why));
        ui->KesImpPQIDText2->setFocus();
        return;
    }
    const int os = ui->KesImpPQIDCombo1->currentIndex();
    // Index 0 is the placeholder, so a real choice is 1 or more. Choice os maps to
    // kOperatingSystems[kFirstOffered + os - 1], so os 1 picks the entry at kFirstOffered.
    if (os < 1) {
        refuse(ImportPQIDText::NoOSTitle, QString::fromLatin1(ImportPQIDText::NoOS));
        ui->KesImpPQIDCombo1->setFocus();
        return;
    }
    const std::string store = QFile::encodeName(m_store).toStdString();
    const std::string bytes = *nameBytes(name);
    // A name already described in the store is refused before any source file is touched.
    if (imaging::findDescription(store, bytes)) {
        refuse(Text::ExistsTitle, QString::fromLatin1(Text::Exists));
        ui->KesImpPQIDText2->setFocus();
        return;
    }
    // When the number scan reports a missing image file, that file is named and nothing is
    // imported; kNoImageNumber means no number is left.
    const imaging::NumberScan scan = imaging::nextFreeNumber(store);
    if (scan.missingImage) {
        refuse(Text::MissingImageTitle, Text::missingImage(QFile::decodeName(
                                            QByteArray::fromStdString(*scan.missingImage))));
        return;
    }
    if (scan.number == imaging::kNoImageNumber) {
        refuse(Text::TooManyTitle, QString::fromLatin1(Text::TooMany));
        return;
    }
    // A path text of the site (\\SERVER\SHARE\...) is read where it lies; a local path as is.
    const QString source = sourceText.startsWith(QStringLiteral("\\\\"))
                               ? m_context.paths.nativePath(sourceText)
                               : sourceText;
    // Here, on the user-interface thread, only the bounded first look (a regular file, opened
    // without waiting, and its header); the worker checks the whole table before it copies.
    if (const imaging::ImageStatus checked =
            imaging::checkImageHeader(QFile::encodeName(source).toStdString());
        !checked) {
        // The library's messages are in the local 8-bit encoding.
        const QString why = QString::fromLocal8Bit(checked.message.c_str());
        // A read failure is reported plainly, while a readable file with the wrong header gets the
        // not-an-image explanation.
        if (checked.error == imaging::ImageError::Io)
            refuse(ImportPQIDText::CopyFailedTitle, why);
        else
            refuse(ImportPQIDText::NotAnImageTitle, ImportPQIDText::notAnImage(why));
        ui->KesImpPQIDText1->setFocus();
        return;
    }
    // The store folder is created only after every check has passed.
    if (!makeStore(m_store)) {
        refuse(ImportPQIDText::CopyFailedTitle, QStringLiteral("The image store ") + m_store +
                                                    QStringLiteral(" cannot be created."));
        return;
    }

    imaging::ImportRequest request;
    request.source = QFile::encodeName(source).toStdString();
    request.store = store;
    request.name = bytes;
    request.operatingSystem = kOperatingSystems[kFirstOffered + os - 1].code;
    // Resets the shared state before the thread starts, so poll shows nothing from an earlier
    // attempt. A total of 0 keeps the bar still until the worker reports a size.
    m_progress.cancel.store(false);
    m_progress.copied.store(0);
    m_progress.total.store(0);
    m_done.store(false);
    // The range 0 to 1000 gives per-mille steps: 250 MB copied of 1000 MB shows 250.
    ui->prgImpPQIDCopy->setRange(0, 1000);
    ui->prgImpPQIDCopy->setValue(0);
    setCopying(true);
    // The request is captured by value, so the worker does not refer to locals of ok(). m_result
    // is written before m_done is set.
    m_worker = std::thread([this, request] {
        m_result = imaging::importImage(request, m_progress);
        m_done.store(true);
    });
    m_poll.start();
}

void KesImportPQID::poll() {
    const std::uint64_t total = m_progress.total.load();
    const std::uint64_t copied = m_progress.copied.load();
    // The total > 0 guard prevents dividing by zero before the size is known. copied * 1000 is
    // computed in 64 bits.
    if (total > 0) ui->prgImpPQIDCopy->setValue(int(copied * 1000 / total));
    if (!m_done.load()) return;
    m_poll.stop();
    // The join returns at once because storing m_done is the worker's last step. Afterwards
    // copying() is false.
    m_worker.join();
    setCopying(false);
    using imaging::ImportError;
    switch (m_result.error) {
    case ImportError::None:
        m_imageFile = QString::fromStdString(m_result.imageFile);
        ui->prgImpPQIDCopy->setValue(1000);
        accept();
        return;
    // A copy stopped through reject leaves the panel open, with the inputs enabled and no message.
    case ImportError::Cancelled:
        return;
    case ImportError::Exists:
        refuse(Text::ExistsTitle, QString::fromLatin1(Text::Exists));
        return;
    case ImportError::NoNumber:
        refuse(Text::TooManyTitle, QString::fromLatin1(Text::TooMany));
        return;
    case ImportError::MissingImage:
        refuse(Text::MissingImageTitle, Text::missingImage(QFile::decodeName(
                                            QByteArray::fromStdString(m_result.missingImageFile))));
        return;
    case ImportError::NotAnImage:
        // Same split as the header check in ok(): read errors are shown plainly, other refusals
        // with the not-an-image text.
        if (m_result.imageError == imaging::ImageError::Io) {
            refuse(ImportPQIDText::CopyFailedTitle,
                   QString::fromLocal8Bit(m_result.message.c_str()));
            return;
        }
        refuse(ImportPQIDText::NotAnImageTitle,
               ImportPQIDText::notAnImage(QString::fromLocal8Bit(m_result.message.c_str())));
        return;
    case ImportError::BadName:
        refuse(Text::BadNameTitle, Text::badName(QString::fromLocal8Bit(m_result.message.c_str())));
        return;
    // A failed copy and a failed description file both show the system's error text under the
    // copy-failed title.
    case ImportError::Copy:
    case ImportError::Description:
        refuse(ImportPQIDText::CopyFailedTitle, QString::fromLocal8Bit(m_result.message.c_str()));
        return;
    }
}

void KesImportPQID::reject() {
    // While copying, Cancel, Escape and the close box only ask the worker to stop. The panel stays
    // until poll sees the worker finish.
    if (copying()) {
        m_progress.cancel.store(true);
        return;
    }
    QDialog::reject();
}

void installCloneImages(ConsoleContext& context, KesSite& site) {
    // The handler captures context and site by reference, so both must outlive this connection.
    // Each PQIDImport runs a new modal panel parented to the site.
    QObject::connect(&site, &KesSite::commandRequested, &site, [&context, &site](SiteCommand c) {
        switch (c) {
        case SiteCommand::PQIDImport: {
            KesImportPQID panel(context, &site);
            panel.exec();
            return;
        }
        case SiteCommand::PQIDVisit:
            context.services.browser.showHelp(context.helpFile(), QStringLiteral("cloneimages"));
            return;
        case SiteCommand::PQIDWebSite:
            context.services.browser.showHelp(context.helpFile(), QStringLiteral("imageimport"));
            return;
        // Other site commands are not handled here.
        default:
            return;
        }
    });
    site.setCommandBuilt(SiteCommand::PQIDImport, true);
    site.setCommandBuilt(SiteCommand::PQIDVisit, true);
    site.setCommandBuilt(SiteCommand::PQIDWebSite, true);
}

} // namespace kes
