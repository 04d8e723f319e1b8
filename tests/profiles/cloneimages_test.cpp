// Clone images in the console: naming a donor's image (KesPQID) and its reservation, importing an
// image file (KesImportPQID), the donor assignment of the site window through the naming panel
// and the System Assignment wizard, the listings that leave reservations out, and the menu items
// that open the help about clone images.
#include "console/termination.h"
#include "imaging/cloneimage.h"
#include "imaging/imagestore.h"
#include "profiles/cloneimages.h"
#include "profiles/kesassignwizard.h"
#include "profiles/kesimportpqid.h"
#include "profiles/kespqid.h"
#include "profiles/profilewizardrules.h"
#include "profiles/sourcefiles.h"
#include "support/fifo.h"
#include "support/gui/modalhandler.h"
#include "support/gui/siteroad.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <random>

#include <gtest/gtest.h>

namespace kes {
namespace {

using test::SiteRoad;
using I32 = std::int32_t;

// The road's system base \\SRV\Kst\ lies in a shares root of the test's own.
struct Store {
    // Points the context's path map at a servers folder under the test's root, so the system base
    // resolves to servers/SRV/Kst, and creates PQImages there. The check confirms that the code
    // under test uses that same folder.
    explicit Store(SiteRoad& road) {
        road.context->paths = PathMap(road.root.filePath(QStringLiteral("servers")));
        folder = road.root.filePath(QStringLiteral("servers/SRV/Kst/PQImages"));
        QDir().mkpath(folder);
        EXPECT_EQ(cloneimages::storeFolder(*road.context), folder);
    }
    QString path(const QString& file) const { return folder + u'/' + file; }
    // Writes raw bytes. It is used for image files and for deliberately broken descriptions.
    void write(const QString& file, const QByteArray& bytes) const {
        QFile f(path(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Writes name.LPC in the format imaging::formatDescription produces, with fixed donor and
    // operating-system fields. pending marks a reservation whose capture has not completed.
    void describe(const QString& name, const QString& image, bool pending = false) const {
        imaging::ImageDescription d;
        d.name = name.toStdString();
        d.donorName = "PC-9";
        d.operatingSystem = "W2Kprof";
        d.image = image.toStdString();
        d.pending = pending;
        write(name + QStringLiteral(".LPC"),
              QByteArray::fromStdString(imaging::formatDescription(d)));
    }
    // Parses a description back. A file that fails to open is reported as a failure, and the empty
    // read is parsed anyway.
    imaging::ImageDescription read(const QString& file) const {
        QFile f(path(file));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
        return imaging::parseDescription(f.readAll().toStdString());
    }
    // Sorted by name and including hidden files, so any leftover file of a copy or reservation
    // shows up in comparisons.
    QStringList files() const {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    QString folder;
};

template <class T> T* part(QWidget* panel, const char* name) {
    T* found = panel->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// A free-space probe that reports the volume /srv with a fixed byte count for any path; the count
// is 1 GB unless a test lowers it.
class FixedSpace : public FreeSpaceProbe {
public:
    std::optional<Volume> volumeOf(const QString&) override { return Volume{"/srv", bytes}; }
    std::uint64_t bytes = 1024ull * 1024 * 1024;
};

QStringList items(QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// ---- KesPQID ------------------------------------------------------------------------------

TEST(KesPQID, OfferedChoicesAndTheExistingImagesWithReservationsMarked) {
    SiteRoad road;
    Store store(road);
    {
        // On an empty store the list shows a placeholder item rather than being empty. The braces
        // end this panel before images are described.
        KesPQID panel(*road.context, QStringLiteral("PC-1"));
        EXPECT_EQ(panel.windowTitle(), QStringLiteral("Creating Clone Image - PC-1"));
        EXPECT_EQ(items(part<QListWidget>(&panel, "lstPQIDExisting")),
                  QStringList{"[No existing images found]"});
        auto* os = part<QComboBox>(&panel, "KesPQIDCombo1");
        QStringList offered;
        for (int i = 0; i < os->count(); ++i)
            offered << os->itemText(i);
        // Index 0 is the prompt, so the real operating systems start at 1; the tests choose them
        // by index.
        EXPECT_EQ(offered,
                  (QStringList{"[Please select the Operating System]",
                               "MS Windows 2000 Professional", "MS Windows 2000 Server",
                               "MS Windows 2000 Advanced Server", "MS Windows XP Professional"}));
    }
    store.describe(QStringLiteral("Gold"), QStringLiteral("CLONE000.PQI"));
    store.describe(QStringLiteral("Capturing"), QStringLiteral("CLONE001.PQI"), true);
    KesPQID panel(*road.context, QStringLiteral("PC-1"));
    // The pending image carries a suffix. Both names appear in name order.
    EXPECT_EQ(items(part<QListWidget>(&panel, "lstPQIDExisting")),
              (QStringList{"Capturing (capture pending)", "Gold"}));
}

// Each case prepares the store, fills the panel and presses OK. The panel must show exactly one
// exclamation message, not accept, give no image name, and leave the store's files unchanged.
TEST(KesPQID, EachCheckOfOKRefusesWithItsMessageAndReservesNothing) {
    struct Case {
        const char* what;
        QString name;
        int os;
        std::function<void(const Store&)> prepare;
        QString title, text;
        // False only for the broken description: after that message OK is disabled.
        bool okStaysEnabled = true;
    };
    const std::vector<Case> cases = {
        {"no name",
         QStringLiteral("  "),
         1,
         {},
         QStringLiteral("No Filename for image"),
         QStringLiteral("Please enter a profile name for this image.")},
        {"a name leading out",
         QStringLiteral("..\\..\\etc"),
         1,
         {},
         QStringLiteral("Clone image name not allowed"),
         cloneimages::Text::badName(
             QString::fromStdString(imaging::imageNameProblem("..\\..\\etc")))},
        {"a name with a control character",
         QStringLiteral("a\x01"),
         1,
         {},
         QStringLiteral("Clone image name not allowed"),
         cloneimages::Text::badName(QStringLiteral("The name holds a control character."))},
        {"a name outside Windows-1252",
         QStringLiteral("名前"),
         1,
         {},
         QStringLiteral("Clone image name not allowed"),
         cloneimages::Text::badName(QStringLiteral(
             "The name holds characters that the image store's description files cannot hold."))},
        {"no operating system",
         QStringLiteral("Gold"),
         0,
         {},
         QStringLiteral("No OS chosen"),
         QStringLiteral("Please choose the Operating System for this image.")},
        {"a name that exists in another case", QStringLiteral("gold"), 1,
         [](const Store& s) { s.describe(QStringLiteral("GOLD"), QStringLiteral("CLONE000.PQI")); },
         QStringLiteral("Images exists"),
         QStringLiteral("The image name specified already exists")},
        {"a description without Image", QStringLiteral("Gold"), 1,
         [](const Store& s) {
             // A description with no Image key. The message names this file.
             s.write(QStringLiteral("Broken.LPC"), "[Client]\r\nName=Broken\r\n");
         },
         QStringLiteral("No image name specified!"),
         QStringLiteral("The LPC file (Broken.LPC) does not have a clone image name specified.  "
                        "The file may be either corrupt or improperly modified."),
         false},
        {"no number left", QStringLiteral("Gold"), 1,
         [](const Store& s) {
             // Files for numbers 0 through 999 use up every image number, so none is left.
             for (int n = 0; n <= 999; ++n)
                 s.write(QString::fromStdString(imaging::imageFileName(n)), {});
         },
         QStringLiteral("Too many images"),
         QStringLiteral("There are too many clone images.  Cannot import any more.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SiteRoad road;
        Store store(road);
        // prepare is empty in most cases and is called only when set.
        if (c.prepare) c.prepare(store);
        // Taken before the panel exists, so anything the panel or OK writes shows as a difference.
        const QStringList before = store.files();
        KesPQID panel(*road.context, QStringLiteral("PC-1"));
        part<QLineEdit>(&panel, "KesPQIDText1")->setText(c.name);
        part<QComboBox>(&panel, "KesPQIDCombo1")->setCurrentIndex(c.os);
        // The expected message is scripted before ok(), which shows it synchronously.
        road.services.prompter.expect(c.title, c.text, Prompter::Ok);
        panel.ok();
        ASSERT_EQ(road.services.prompter.shown().size(), 1u);
        EXPECT_EQ(road.services.prompter.shown()[0].icon, Prompter::Icon::Exclamation);
        EXPECT_NE(panel.result(), QDialog::Accepted);
        EXPECT_TRUE(panel.imageName().isEmpty());
        EXPECT_EQ(part<QPushButton>(&panel, "cmdPQIDOK")->isEnabled(), c.okStaysEnabled);
        EXPECT_EQ(store.files(), before);
    }
}

// 50 KB is below the 0.1 MB the panel needs. OK stops with the space message naming the probe's
// volume, before any description is written.
TEST(KesPQID, TooLittleFreeSpaceStopsBeforeAnythingIsReserved) {
    SiteRoad road;
    Store store(road);
    FixedSpace space;
    space.bytes = 50 * 1024; // below 0.1 MB
    KesPQID panel(*road.context, QStringLiteral("PC-1"), nullptr, &space);
    part<QLineEdit>(&panel, "KesPQIDText1")->setText(QStringLiteral("Gold"));
    part<QComboBox>(&panel, "KesPQIDCombo1")->setCurrentIndex(2);
    // Only the start of the message is checked below, so the answer is scripted without its text.
    road.services.prompter.answer(Prompter::Ok);
    panel.ok();
    ASSERT_EQ(road.services.prompter.shown().size(), 1u);
    EXPECT_TRUE(road.services.prompter.shown()[0].text.startsWith(
        QStringLiteral("There is insufficient space on drive /srv")));
    EXPECT_TRUE(store.files().isEmpty());
    EXPECT_TRUE(panel.imageName().isEmpty());
}

// CLONE000.PQI exists without a description, and Old's description names CLONE002.PQI. OK takes
// number 1, the lowest used by neither, trims the name, and writes a pending description.
TEST(KesPQID, OKReservesTheNameUnderTheNextNumberMarkedPending) {
    SiteRoad road;
    Store store(road);
    store.write(QStringLiteral("CLONE000.PQI"), "an image without description");
    store.describe(QStringLiteral("Old"), QStringLiteral("CLONE002.PQI"));
    FixedSpace space;
    KesPQID panel(*road.context, QStringLiteral("PC-1"), nullptr, &space);
    // The leading and trailing spaces are trimmed from the stored name.
    part<QLineEdit>(&panel, "KesPQIDText1")->setText(QStringLiteral(" Sales XP "));
    // Index 4 is MS Windows XP Professional, which the description stores as WXPprof.
    part<QComboBox>(&panel, "KesPQIDCombo1")->setCurrentIndex(4);
    panel.ok();
    EXPECT_TRUE(road.services.prompter.shown().empty());
    EXPECT_EQ(panel.result(), QDialog::Accepted);
    EXPECT_EQ(panel.imageName(), QStringLiteral("Sales XP"));
    EXPECT_EQ(panel.imageFile(), QStringLiteral("CLONE001.PQI"));
    const imaging::ImageDescription d = store.read(QStringLiteral("Sales XP.LPC"));
    EXPECT_EQ(d.version, "3.1");
    EXPECT_EQ(d.name, "Sales XP");
    EXPECT_EQ(d.donorName, "PC-1");
    EXPECT_EQ(d.operatingSystem, "WXPprof");
    EXPECT_EQ(d.image, "CLONE001.PQI");
    EXPECT_TRUE(d.pending);
    // The reserved number is taken for the next image, though no image file exists yet.
    EXPECT_EQ(imaging::nextFreeNumber(store.folder.toStdString()).number, 3);
}

// ---- Listings -----------------------------------------------------------------------------

TEST(CloneImageListings, AReservationIsNeitherOfferedToProfilesNorListedAsDeployable) {
    // A pending description is left out both of the images offered to profiles and of the PQImage
    // source listing. Once its image file is written and completeImage runs, it is offered.
    SiteRoad road;
    Store store(road);
    store.describe(QStringLiteral("Gold"), QStringLiteral("CLONE000.PQI"));
    // Gold has both its description and its image file, so it alone is offered.
    store.write(QStringLiteral("CLONE000.PQI"), "x");
    store.describe(QStringLiteral("Capturing"), QStringLiteral("CLONE001.PQI"), true);
    QStringList offered;
    for (const StoreImage& image : storeImages(road.context->paths, road.context->systemBase))
        offered << image.name;
    EXPECT_EQ(offered, QStringList{"Gold"});
    // The PQImage source listing must leave the reservation out as well.
    const sourcefiles::Listing listing = sourcefiles::listSources(
        sourcefiles::SourceType::PQImage, {QString(), store.folder}, {}, road.context->paths);
    QStringList listed;
    for (const sourcefiles::SourceItem& item : listing.items)
        listed << item.name;
    EXPECT_EQ(listed, QStringList{"Gold"});
    // Once the capture completes, the image is offered.
    imaging::ImageWriter writer;
    QFile::remove(store.path(QStringLiteral("CLONE001.PQI")));
    // A complete 4096-byte image in minimum-size chunks, which completeImage accepts as the
    // finished capture.
    ASSERT_TRUE(writer.create(store.path(QStringLiteral("CLONE001.PQI")).toStdString(), 4096,
                              {imaging::kMinChunkSize, 1}));
    ASSERT_TRUE(writer.write(std::vector<std::uint8_t>(4096, 1)));
    ASSERT_TRUE(writer.finish());
    // completeImage finishes the reservation named Capturing; afterwards both images are offered.
    ASSERT_TRUE(imaging::completeImage(store.folder.toStdString(), "Capturing"));
    EXPECT_EQ(storeImages(road.context->paths, road.context->systemBase).size(), 2u);
}

// ---- KesImportPQID ------------------------------------------------------------------------

void writeImage(const QString& path, std::size_t bytes) {
    // Writes a valid image of the given size in default-size chunks. It is fed 1 MB at a time with
    // pseudo-random bytes from a fixed seed, so each run writes the same content.
    imaging::ImageWriter writer;
    ASSERT_TRUE(writer.create(path.toStdString(), bytes, {imaging::kDefaultChunkSize, 1}));
    std::mt19937_64 gen(3);
    std::vector<std::uint8_t> chunk(1024 * 1024);
    for (std::size_t done = 0; done < bytes; done += chunk.size()) {
        for (auto& b : chunk)
            b = std::uint8_t(gen());
        // The last piece is cut to what is left. For 64 KB, only the first 65,536 bytes of the 1
        // MB buffer are written, once.
        const std::size_t n = std::min(chunk.size(), bytes - done);
        ASSERT_TRUE(writer.write(std::span(chunk.data(), n)));
    }
    ASSERT_TRUE(writer.finish());
}

// Sets the import panel's source path, image name and operating-system index; index 0 is the
// prompt.
void fill(KesImportPQID& panel, const QString& source, const QString& name, int os) {
    part<QLineEdit>(&panel, "KesImpPQIDText1")->setText(source);
    part<QLineEdit>(&panel, "KesImpPQIDText2")->setText(name);
    part<QComboBox>(&panel, "KesImpPQIDCombo1")->setCurrentIndex(os);
}

// Importing a 50 MB image shows the wait label and progress bar, disables OK, keeps the event loop
// running, and ends with the copy under number 1 and a non-pending description.
TEST(KesImportPQID, A50MBImageIsCopiedWithVisibleProgressWhileThePanelStaysResponsive) {
    SiteRoad road;
    Store store(road);
    store.describe(QStringLiteral("Old"), QStringLiteral("CLONE000.PQI"));
    const QString source = road.root.filePath(QStringLiteral("donor.pqi"));
    writeImage(source, 50u * 1024 * 1024);
    KesImportPQID panel(*road.context);
    // Shown so that isVisible of the label and bar reflects their own state, which requires a
    // visible parent.
    panel.show();
    auto* wait = part<QLabel>(&panel, "lblImpPQIDWait");
    auto* bar = part<QProgressBar>(&panel, "prgImpPQIDCopy");
    EXPECT_FALSE(wait->isVisible());
    EXPECT_EQ(wait->text(), QStringLiteral("Please Wait. Copying PowerQuest image file."));
    fill(panel, source, QStringLiteral("Imported XP"), 4);
    // ok() starts the copy and returns while it runs, so copying() is still true right after.
    panel.ok();
    ASSERT_TRUE(panel.copying());
    EXPECT_TRUE(wait->isVisible());
    EXPECT_TRUE(bar->isVisible());
    EXPECT_FALSE(part<QPushButton>(&panel, "cmdImpPQIDOK")->isEnabled());
    // The event loop keeps running while the copy goes on: a timer of the test's fires and the
    // bar moves.
    int ticks = 0;
    // A 5 ms timer counts ticks. Ticks arrive only if the event loop runs during the copy.
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(5);
    std::set<int> values;
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) { values.insert(v); });
    // qWaitFor runs the event loop until the copy ends, for at most 60 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.copying(); }, 60000));
    EXPECT_GT(ticks, 0);
    EXPECT_FALSE(values.empty());
    EXPECT_EQ(panel.result(), QDialog::Accepted);
    // Number 0 is named by Old's description, so the import takes number 1.
    EXPECT_EQ(panel.imageFile(), QStringLiteral("CLONE001.PQI"));
    EXPECT_TRUE(road.services.prompter.shown().empty());
    // Only the copy and the two descriptions remain; no temporary file is left behind.
    EXPECT_EQ(store.files(), (QStringList{"CLONE001.PQI", "Imported XP.LPC", "Old.LPC"}));
    const QString copy = store.path(QStringLiteral("CLONE001.PQI"));
    EXPECT_EQ(QFileInfo(copy).size(), QFileInfo(source).size());
    // The copy is checked as an image in its own right, beyond matching the source's size.
    EXPECT_TRUE(imaging::checkImage(copy.toStdString(), true));
    const imaging::ImageDescription d = store.read(QStringLiteral("Imported XP.LPC"));
    EXPECT_EQ(d.name, "Imported XP");
    // An imported image records Imported Clone as its donor and is not pending, unlike a
    // reservation.
    EXPECT_EQ(d.donorName, "Imported Clone");
    EXPECT_EQ(d.operatingSystem, "WXPprof");
    EXPECT_EQ(d.image, "CLONE001.PQI");
    EXPECT_FALSE(d.pending);
}

// Each case fills the import panel and presses OK. The panel must show one exclamation message
// with the expected title and text, start no copy, leave the store's files unchanged, and not
// accept.
TEST(KesImportPQID, EachCheckOfOKRefusesWithItsMessageAndCopiesNothing) {
    struct Case {
        const char* what;
        QString source; // "" none; "image" a good image; "foreign" another tool's file
        QString name;
        int os;
        std::function<void(const Store&)> prepare;
        QString title;
        QString text; // the whole message, or its end when it starts with "..."
    };
    // Built from the imaging library's own problem text for a/b, so the case does not fix its
    // wording.
    const QString badName =
        cloneimages::Text::badName(QString::fromStdString(imaging::imageNameProblem("a/b")));
    const std::vector<Case> cases = {
        {"no source",
         {},
         QStringLiteral("New"),
         1,
         {},
         QStringLiteral("No source file name"),
         QStringLiteral("Please enter the path and file name of the source image to import")},
        {"no name",
         QStringLiteral("image"),
         {},
         1,
         {},
         QStringLiteral("No clone image name"),
         QStringLiteral("Please enter a name for the imported clone image.")},
        {"a name with a separator",
         QStringLiteral("image"),
         QStringLiteral("a/b"),
         1,
         {},
         QStringLiteral("Clone image name not allowed"),
         badName},
        {"no operating system",
         QStringLiteral("image"),
         QStringLiteral("New"),
         0,
         {},
         QStringLiteral("No OS chosen"),
         QStringLiteral("Please choose an Operating System from the OS list.")},
        {"a name that exists", QStringLiteral("image"), QStringLiteral("OLD"), 1,
         [](const Store& s) { s.describe(QStringLiteral("Old"), QStringLiteral("CLONE000.PQI")); },
         QStringLiteral("Images exists"),
         QStringLiteral("The image name specified already exists")},
        {"no number left", QStringLiteral("image"), QStringLiteral("New"), 1,
         [](const Store& s) {
             for (int n = 0; n <= 999; ++n)
                 s.write(QString::fromStdString(imaging::imageFileName(n)), {});
         },
         QStringLiteral("Too many images"),
         QStringLiteral("There are too many clone images.  Cannot import any more.")},
        {"another imaging tool's file",
         QStringLiteral("foreign"),
         QStringLiteral("New"),
         1,
         {},
         QStringLiteral("Not a clone image"),
         QStringLiteral("...Only clone images made by Kestrane can be imported: the deployment "
                        "agent could never deploy this file.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SiteRoad road;
        Store store(road);
        if (c.prepare) c.prepare(store);
        const QStringList before = store.files();
        QString source;
        // "image" writes a valid 64 KB image. "foreign" writes 4096 'P' bytes, which the image
        // check refuses.
        if (c.source == QStringLiteral("image")) {
            source = road.root.filePath(QStringLiteral("good.pqi"));
            writeImage(source, 64 * 1024);
        } else if (c.source == QStringLiteral("foreign")) {
            source = road.root.filePath(QStringLiteral("foreign.pqi"));
            QFile f(source);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(4096, 'P'));
        }
        KesImportPQID panel(*road.context);
        fill(panel, source, c.name, c.os);
        // The answer is scripted without text because the text is checked below, either in full or
        // by its ending.
        road.services.prompter.answer(Prompter::Ok);
        panel.ok();
        EXPECT_FALSE(panel.copying());
        ASSERT_EQ(road.services.prompter.shown().size(), 1u);
        const auto& shown = road.services.prompter.shown()[0];
        EXPECT_EQ(shown.title, c.title);
        EXPECT_EQ(shown.icon, Prompter::Icon::Exclamation);
        // A text starting with "..." is matched by its ending only.
        if (c.text.startsWith(QStringLiteral("...")))
            EXPECT_TRUE(shown.text.endsWith(c.text.mid(3))) << shown.text.toStdString();
        else
            EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(store.files(), before);
        EXPECT_NE(panel.result(), QDialog::Accepted);
    }
}

// The source may name a FIFO or a device: OK says so at once and never waits on it, since
// the panel checks a source on the user-interface thread before the copy starts.
TEST(KesImportPQID, ASourceThatIsNoFileIsRefusedAtOnceWithoutWaitingOnIt) {
    // The FIFO lives in a temporary folder outside the store; /dev/zero covers the device case.
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("pipe.pqi"));
    ASSERT_TRUE(test::makeFifo(QFile::encodeName(fifo).toStdString()));
    for (const QString& source : {fifo, QStringLiteral("/dev/zero")}) {
        SCOPED_TRACE(source.toStdString());
        SiteRoad road;
        Store store(road);
        KesImportPQID panel(*road.context);
        fill(panel, source, QStringLiteral("New"), 1);
        road.services.prompter.answer(Prompter::Ok);
        // The guard watches the FIFO while OK runs. As the message below says, a true finish()
        // means OK waited for a writer on it.
        test::FifoGuard guard(QFile::encodeName(fifo).toStdString());
        panel.ok();
        EXPECT_FALSE(guard.finish()) << "OK waited for a writer";
        EXPECT_FALSE(panel.copying());
        ASSERT_EQ(road.services.prompter.shown().size(), 1u);
        const auto& shown = road.services.prompter.shown()[0];
        // Unlike the checks above, this message carries the import panel's own title.
        EXPECT_EQ(shown.title, QStringLiteral("Kestrane - Import Clone Image"));
        EXPECT_TRUE(shown.text.contains(QStringLiteral("is not a regular file")))
            << shown.text.toStdString();
        // Nothing is reserved or copied for a source that is not a regular file.
        EXPECT_TRUE(store.files().isEmpty()) << store.files().join(u',').toStdString();
    }
}

// Cancel during a 40 MB copy stops the copy rather than closing the panel. Once it has stopped,
// the store is empty and OK is enabled again.
TEST(KesImportPQID, CancelDuringTheCopyStopsItAndLeavesNothingInTheStore) {
    SiteRoad road;
    Store store(road);
    const QString source = road.root.filePath(QStringLiteral("donor.pqi"));
    writeImage(source, 40u * 1024 * 1024);
    KesImportPQID panel(*road.context);
    panel.show();
    fill(panel, source, QStringLiteral("Big"), 1);
    panel.ok();
    ASSERT_TRUE(panel.copying());
    // Clicked while copying() is true, so it acts on the running copy.
    part<QPushButton>(&panel, "cmdImpPQIDCancel")->click();
    // The copy stops asynchronously, so the test waits for copying() to turn false.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.copying(); }, 60000));
    EXPECT_TRUE(panel.isVisible()) << "the panel stays open after a cancelled copy";
    // Neither a partial copy nor a description is left.
    EXPECT_TRUE(store.files().isEmpty()) << store.files().join(u',').toStdString();
    EXPECT_TRUE(part<QPushButton>(&panel, "cmdImpPQIDOK")->isEnabled());
}

// ---- Menu items ---------------------------------------------------------------------------

TEST(CloneImageMenus, ImportVisitAndWebSiteAreBuiltAndOpenTheHelpAboutImages) {
    // installCloneImages builds the three commands. Visit and WebSite are both answered with help
    // requests, for the cloneimages and imageimport topics.
    SiteRoad road;
    road.open();
    installCloneImages(*road.context, *road.window);
    for (const SiteCommand c :
         {SiteCommand::PQIDImport, SiteCommand::PQIDVisit, SiteCommand::PQIDWebSite})
        EXPECT_TRUE(road.window->commandBuilt(c));
    // The signals are emitted on the test's own thread, so the help requests are already recorded
    // when the next line reads them.
    emit road.window->commandRequested(SiteCommand::PQIDVisit);
    emit road.window->commandRequested(SiteCommand::PQIDWebSite);
    const auto& help = road.services.browser.helpRequests();
    ASSERT_EQ(help.size(), 2u);
    EXPECT_EQ(help[0].topic, QStringLiteral("cloneimages"));
    EXPECT_EQ(help[1].topic, QStringLiteral("imageimport"));
    // The pages exist and the index leads to them.
    QFile index(QStringLiteral(KES_SOURCE_DIR "/data/help/index.html"));
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    const QByteArray links = index.readAll();
    for (const char* page : {"cloneimages.html", "imageimport.html"}) {
        EXPECT_TRUE(
            QFile::exists(QStringLiteral(KES_SOURCE_DIR "/data/help/") + QString::fromLatin1(page)))
            << page;
        EXPECT_TRUE(links.contains(QByteArray("href=\"") + page)) << page;
    }
}

// ---- Donor assignment ---------------------------------------------------------------------

// A road whose site window names images with the real panel and runs the real wizard.
struct DonorRoad : SiteRoad {
    // Store is built from *this after the SiteRoad base is complete, which is where it sets the
    // context's paths. The donor profile is 22.
    DonorRoad() : store(*this) {
        // The donor profile asks for the image name in its system parameter 0.
        site.profileRecords[22].setParam(ParamArray::SystemParamNames, 0,
                                         QStringLiteral("IMAGENAME"));
        // open() builds the window before the namer and wizard are made with it as their parent.
        open();
        namer = makeImageNamer(*context, window.get());
        wizard = makeAssignWizard(*context, window.get());
        // The context holds raw pointers; the unique_ptr members keep these objects alive for the
        // road's life.
        context->imageNamer = namer.get();
        context->assignWizard = wizard.get();
    }
    Store store;
    std::unique_ptr<ImageNamer> namer;
    std::unique_ptr<AssignWizard> wizard;
};

// Fills KesPQID and presses OK.
void nameImage(QWidget* modal, const QString& name) {
    // An ASSERT in a void function only returns from it, so the caller's test goes on.
    ASSERT_NE(dynamic_cast<KesPQID*>(modal), nullptr) << "the naming panel comes first";
    part<QLineEdit>(modal, "KesPQIDText1")->setText(name);
    // Index 1 is the first real operating system.
    part<QComboBox>(modal, "KesPQIDCombo1")->setCurrentIndex(1);
    part<QPushButton>(modal, "cmdPQIDOK")->click();
}

// Both Assign and a drop onto profile 22 first open the naming panel, then the wizard, with the
// reserved name preset and locked on IMAGENAME's page. Finish stores the name as parameter 0 and
// leaves the description pending.
TEST(DonorAssignment, TheFullRoadNamesTheImageAndStoresItAsTheDonorsImageName) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop);
        DonorRoad road;
        road.select({1}, 22);
        std::unique_ptr<ModalHandler> wizardHandler;
        QString shownOnPage;
        bool pageEditable = true;
        // The wizard opens modally inside the panel's OK, so its handler must be installed before
        // nameImage presses OK.
        ModalHandler naming([&](QWidget* modal) {
            // Held outside the lambda so the test can check afterwards that it ran.
            wizardHandler = std::make_unique<ModalHandler>([&](QWidget* w) {
                ASSERT_NE(dynamic_cast<KesAssignWizard*>(w), nullptr);
                part<QPushButton>(w, "cmdAswzNextFinish")->click(); // to IMAGENAME's page
                shownOnPage = part<QLineEdit>(w, "txtAswz1CustomValue")->text();
                pageEditable = part<QLineEdit>(w, "txtAswz1CustomValue")->isEnabled();
                EXPECT_EQ(part<QLabel>(w, "lblAswz1Instructions")->text(),
                          AssignWizardText::givenValue());
                part<QPushButton>(w, "cmdAswzNextFinish")->click(); // summary
                part<QPushButton>(w, "cmdAswzNextFinish")->click(); // Finish
            });
            nameImage(modal, QStringLiteral("Sales Gold"));
        });
        if (drop)
            road.window->dropSelectedOn(road.profileRow(22));
        else
            road.clickAssign();
        // wizardHandler stays null if the naming panel never appeared.
        ASSERT_TRUE(wizardHandler && wizardHandler->handled());
        EXPECT_EQ(shownOnPage, QStringLiteral("Sales Gold"));
        EXPECT_FALSE(pageEditable) << "the wizard keeps the name the panel gave";
        EXPECT_TRUE(road.services.prompter.shown().empty());
        EXPECT_EQ(road.site.systemRecords[1].ProfileIndex(), 22);
        EXPECT_EQ(road.site.systemRecords[1].ParameterValue(0), QStringLiteral("Sales Gold"));
        EXPECT_EQ(road.assignedKeys(22), std::vector<I32>{1});
        // System 1 leaves the unassigned systems.
        EXPECT_EQ(road.clientKeys(), (std::vector<I32>{2, 3}));
        EXPECT_TRUE(road.context->databasesChanged);
        const imaging::ImageDescription d = road.store.read(QStringLiteral("Sales Gold.LPC"));
        EXPECT_EQ(d.donorName, "PC-1");
        // The store was empty, so the reservation took number 0.
        EXPECT_EQ(d.image, "CLONE000.PQI");
        EXPECT_TRUE(d.pending) << "reserved until the capture completes";
    }
}

// Leaving in the naming panel or in the wizard must leave no description, no assignment, an
// unchanged system record, and databasesChanged false.
TEST(DonorAssignment, AbandonedHalfWayRemovesTheReservationAndAssignsNothing) {
    for (const bool inWizard : {false, true}) {
        SCOPED_TRACE(inWizard ? "left in the wizard" : "left in the naming panel");
        DonorRoad road;
        // A full copy of the record, compared byte for byte at the end.
        const SystemRecord before = road.site.systemRecords[1];
        road.select({1}, 22);
        std::unique_ptr<ModalHandler> wizardHandler;
        bool reservedWhileInWizard = false;
        ModalHandler naming([&](QWidget* modal) {
            if (!inWizard) {
                // A name that is typed but never confirmed reserves nothing.
                part<QLineEdit>(modal, "KesPQIDText1")->setText(QStringLiteral("Half"));
                part<QPushButton>(modal, "cmdPQIDCancel")->click();
                return;
            }
            wizardHandler = std::make_unique<ModalHandler>([&](QWidget* w) {
                // The reservation exists while the wizard is open, so leaving the wizard must
                // delete it.
                reservedWhileInWizard = QFile::exists(road.store.path(QStringLiteral("Half.LPC")));
                // This OK confirms the wizard's leave question.
                road.services.prompter.answer(Prompter::Ok); // yes, abandon
                part<QPushButton>(w, "cmdAswzCancel")->click();
            });
            nameImage(modal, QStringLiteral("Half"));
        });
        road.clickAssign();
        if (inWizard) {
            ASSERT_TRUE(wizardHandler && wizardHandler->handled());
            EXPECT_TRUE(reservedWhileInWizard);
        }
        // An empty store means no description is left either way.
        EXPECT_TRUE(road.store.files().isEmpty()) << road.store.files().join(u',').toStdString();
        EXPECT_TRUE(road.assignedKeys(22).empty());
        EXPECT_EQ(road.clientKeys(), (std::vector<I32>{1, 2, 3}));
        const SystemRecord& after = road.site.systemRecords[1];
        EXPECT_EQ(QByteArray(after.bytes().data(), after.bytes().size()),
                  QByteArray(before.bytes().data(), before.bytes().size()))
            << "every field as before the assignment";
        // databasesChanged stays false, whereas the completed donor assignment above sets it.
        EXPECT_FALSE(road.context->databasesChanged);
    }
}

// While one donor assignment's naming panel is open, a drop onto the donor profile is refused with
// its own message. After that panel is cancelled, a new Assign opens the panel again with no
// message.
TEST(DonorAssignment, ASecondDonorAssignmentWhileOneIsOpenIsRefused) {
    DonorRoad road;
    road.select({1}, 22);
    ModalHandler naming([&](QWidget* modal) {
        road.services.prompter.expect(
            QStringLiteral("Kestrane - Installation/Maintenance"),
            QStringLiteral("Donor system assignment already in progress.  Please finish the "
                           "current assignments before proceeding."),
            Prompter::Ok);
        // The drop runs from inside the first panel's modal loop.
        road.window->dropSelectedOn(road.profileRow(22));
        EXPECT_EQ(road.services.prompter.shown().size(), 1u);
        part<QPushButton>(modal, "cmdPQIDCancel")->click();
    });
    road.clickAssign();
    EXPECT_TRUE(naming.handled());
    // The first one being over, a new one may start.
    ModalHandler again([](QWidget* modal) { part<QPushButton>(modal, "cmdPQIDCancel")->click(); });
    road.clickAssign();
    EXPECT_TRUE(again.handled());
    // Still only the one message, from the refused drop.
    EXPECT_EQ(road.services.prompter.shown().size(), 1u);
}

// A failing GetFullClientDetails or MoveClient during the donor assignment ends the program before
// the naming panel opens. The reporter's message is answered first, then the severe error carrying
// 10449 and the status's text.
TEST(DonorAssignment, AFailedReadOrMoveEndsTheProgramWithItsMessage) {
    const struct {
        const char* what;
        bool failRead;
        std::int32_t status;
        QString message;
    } cases[] = {
        {"record locked when moved", false, EngineCode::SystemsBusy,
         QStringLiteral("Client record is locked")},
        {"move fails", false, 3, SiteRoad::damaged()},
        {"read fails", true, 3, SiteRoad::damaged()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DonorRoad road;
        // Status 3 shows the damaged-database text, and SystemsBusy shows the locked-record text.
        if (c.failRead)
            road.engine.on.GetFullClientDetails = [&](I32&, SystemRecord&, std::uint8_t&,
                                                      SystemDiffRecord&) { return c.status; };
        else
            road.engine.on.MoveClient = [&](I32&, I32&) { return c.status; };
        road.select({1}, 22);
        road.services.prompter.answer(Prompter::Ok); // the reporter's message
        road.services.prompter.expect(QStringLiteral("Kestrane"),
                                      SiteRoad::severe(10449, c.message), Prompter::Ok);
        road.clickAssign();
        EXPECT_TRUE(road.context->ended);
        EXPECT_TRUE(road.store.files().isEmpty()) << "no panel opened, nothing reserved";
    }
}

} // namespace
} // namespace kes
