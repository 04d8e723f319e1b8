/*
 * Tests the source-files module. It reads the catalogue of operating systems and service packs,
 * lists the sources of each SourceType from the deployment share and image store, and finds the
 * engine profiles that depend on a source. It also plans and runs deletions and reports free
 * space. SiteTree builds a server tree inside a temporary folder, and the test expectations treat
 * UNC paths under "\\SRV" as naming folders below its "servers" folder; a sentinel outside that
 * tree proves deletions never reach beyond it. Deletion has two steps: planDeletion chooses
 * targets and refusals, then SourceDeleter::run carries them out, where a setFault hook can fail
 * entries, swap folders for links or cancel the walk.
 */
#include "profiles/sourcefiles.h"

#include "engine/tables.h"
#include "profiles/profilewizardrules.h"

#include "support/fifo.h"
#include "support/files.h"
#include "support/gui/recordsite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace kes {
namespace {

using namespace sourcefiles;
using test::writeFile;

// A server "SRV" with its deployment share and image store, and a folder outside the site
// holding a sentinel file that no deletion may touch.
struct SiteTree {
    // The share, store and outside folders are made before siteRoots runs, so the roots are
    // computed over folders that already exist.
    SiteTree() {
        QDir().mkpath(share());
        QDir().mkpath(store());
        QDir().mkpath(outside());
        writeFile(sentinel(), "keep me");
        roots = siteRoots(paths, QStringLiteral("\\\\SRV"), base());
    }
    QString servers() const { return root.filePath(QStringLiteral("servers")); }
    // The folder name holds two literal dollar signs, matching the UNC spelling "\\SRV\VELD$$"
    // used in the deletion cases.
    QString share() const { return servers() + QStringLiteral("/SRV/VELD$$"); }
    QString base() const { return servers() + QStringLiteral("/SRV/KST"); }
    QString store() const { return base() + QStringLiteral("/PQImages"); }
    QString outside() const { return root.filePath(QStringLiteral("outside")); }
    QString sentinel() const { return outside() + QStringLiteral("/sentinel.txt"); }

    // Parent folders are created first, so a test can name a file at any depth in one call.
    void file(const QString& path, const QByteArray& bytes = "x") {
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(writeFile(path, bytes)) << path.toStdString();
    }
    void link(const QString& target, const QString& at) {
        QDir().mkpath(QFileInfo(at).absolutePath());
        ASSERT_TRUE(QFile::link(target, at)) << at.toStdString();
    }
    // Writes a CRLF, Latin-1 description file into the store, with the given Name and Image. An
    // empty image yields an empty "Image=" line.
    void description(const QString& fileName, const QString& name, const QString& image) {
        file(store() + u'/' + fileName, QStringLiteral("[Release]\r\nVersion=3.1\r\n[Client]\r\n"
                                                       "Name=%1\r\nDonorName=PC1\r\n[Clone]\r\n"
                                                       "Image=%2\r\n")
                                            .arg(name, image)
                                            .toLatin1());
    }
    // The outside folder must still be a real folder and not a link, and the sentinel must keep
    // its text.
    bool outsideIntact() const {
        return test::contentOf(sentinel()) == "keep me" && QFileInfo(outside()).isDir() &&
               !QFileInfo(outside()).isSymLink();
    }

    QTemporaryDir root;
    // Built from root, which is declared before it and so is constructed first; roots is filled in
    // the constructor body once both exist.
    PathMap paths{root.filePath(QStringLiteral("servers"))};
    SourceRoots roots;
};

// Both the item's path and its entry's root folder are set to the same folder. Deletion tests
// reuse this for image items by overriding name and file.
SourceItem osItem(const QString& rootFolder) {
    SourceItem item;
    item.name = QStringLiteral("Windows");
    item.path = rootFolder;
    item.entry.name = item.name;
    item.entry.rootFolder = rootFolder;
    return item;
}

// ---- Catalogue ----------------------------------------------------------------------------

TEST(SourceCatalogue, ReadsEntriesAndReportsBadCounts) {
    // Each case gives the expected numbers of OS and SP entries, and text fragments that the
    // problems must contain.
    struct Case {
        const char* label;
        QByteArray text;
        int oses, sps;
        QStringList problemParts; // each must appear in some problem
    };
    // Two complete OS sections reused as the body of most cases.
    const QByteArray two = "[OS1]\nOSName=Win 2000\nOSRootFolder=W2K\\ENG\nOSNumber=8\n"
                           "Language=ENG\n[OS2]\nOSName=XP\nOSRootFolder=XP\nOSNumber=11\n"
                           "Language=GER\n";
    // With NumberOfOSs=100000 only 1000 are read; OS1 and OS2 exist, so 998 are missing, five are
    // named and "993 more" covers the rest. Negative counts read as 0, so even the existing
    // sections are ignored. Without a General section nothing is read and nothing is reported. A
    // NUL byte rejects the whole file.
    const std::vector<Case> cases = {
        {"ordinary",
         "[General]\nNumberOfOSs=2\nNumberOfSPs=1\n" + two +
             "[SP1]\nSPName=SP4\nSPRootFolder=SP4\nSPNumber=4\nOSMinNumber=8\n"
             "OSMaxNumber=10\nLanguage=ENG\n",
         2,
         1,
         {}},
        {"huge count",
         "[General]\nNumberOfOSs=100000\n" + two,
         2,
         0,
         {QStringLiteral("NumberOfOSs is 100000; only the first 1000 are read."),
          QStringLiteral("OS3, OS4, OS5, OS6, OS7 and 993 more")}},
        {"negative counts",
         "[General]\nNumberOfOSs=-2\nNumberOfSPs=-7\n" + two,
         0,
         0,
         {QStringLiteral("NumberOfOSs is -2; it is read as 0."),
          QStringLiteral("NumberOfSPs is -7; it is read as 0.")}},
        {"missing sections",
         "[General]\nNumberOfOSs=3\nNumberOfSPs=1\n" + two,
         2,
         0,
         {QStringLiteral("NumberOfOSs names sections the file lacks: OS3."),
          QStringLiteral("NumberOfSPs names sections the file lacks: SP1.")}},
        {"no General section", two, 0, 0, {}},
        {"binary",
         QByteArray("[General]\nNumberOfOSs=2\n\0\0\x01", 27) + two,
         0,
         0,
         {QStringLiteral("is not a text file")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("kestrane.ini"));
        ASSERT_TRUE(writeFile(path, c.text));
        const Catalogue catalogue = readCatalogue(path);
        EXPECT_EQ(int(catalogue.operatingSystems.size()), c.oses);
        EXPECT_EQ(int(catalogue.servicePacks.size()), c.sps);
        // Problems must be empty exactly when no fragment is expected.
        EXPECT_EQ(catalogue.problems.isEmpty(), c.problemParts.isEmpty())
            << catalogue.problems.join(u'\n').toStdString();
        for (const QString& part : c.problemParts)
            EXPECT_TRUE(std::any_of(catalogue.problems.begin(), catalogue.problems.end(),
                                    [&](const QString& p) { return p.contains(part); }))
                << part.toStdString() << " not in " << catalogue.problems.join(u'\n').toStdString();
    }
}

TEST(SourceCatalogue, FieldsOfEachKind) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kestrane.ini"));
    // The lower-case section and key names are still read, the quotes around "XP" and the spaces
    // around the root folder are removed, and the language keeps its case. The later duplicate
    // [OS1] does not replace the first one's name.
    ASSERT_TRUE(writeFile(path, "[general]\nnumberofoss=1\nNumberOfSPs=1\n[OS1]\nOSName=\"XP\"\n"
                                "OSRootFolder = XP\\ENG \nOSNumber=11\nLanguage=eng\n"
                                "[SP1]\nSPName=SP1\nSPRootFolder=SP\nSPNumber=1\nOSMinNumber=8\n"
                                "OSMaxNumber=11\nLanguage=ENG\n[OS1]\nOSName=second copy\n"));
    const Catalogue catalogue = readCatalogue(path);
    ASSERT_EQ(catalogue.operatingSystems.size(), 1u);
    ASSERT_EQ(catalogue.servicePacks.size(), 1u);
    const CatalogueEntry& os = catalogue.operatingSystems[0];
    EXPECT_EQ(os.name, QStringLiteral("XP"));
    EXPECT_EQ(os.rootFolder, QStringLiteral("XP\\ENG"));
    EXPECT_EQ(os.number, 11);
    EXPECT_EQ(os.language, QStringLiteral("eng"));
    EXPECT_FALSE(os.servicePack);
    const CatalogueEntry& sp = catalogue.servicePacks[0];
    EXPECT_TRUE(sp.servicePack);
    EXPECT_EQ(sp.number, 1);
    EXPECT_EQ(sp.osMin, 8);
    EXPECT_EQ(sp.osMax, 11);
}

// Neither folder holds a catalogue, so the path is empty, and reading it gives an empty catalogue
// without problems. The program folder's file is used until the product folder has one, and the
// returned path keeps the file's own spelling, "KESTRANE.INI".
TEST(SourceCatalogue, ProductFolderFirstThenProgramFolderAndMissingIsEmpty) {
    QTemporaryDir dir;
    const QString product = dir.filePath(QStringLiteral("KST"));
    const QString program = dir.filePath(QStringLiteral("bin"));
    QDir().mkpath(product);
    QDir().mkpath(program);
    EXPECT_TRUE(cataloguePath(product, program).isEmpty());
    const Catalogue none = readCatalogue(cataloguePath(product, program));
    EXPECT_TRUE(none.operatingSystems.empty());
    EXPECT_TRUE(none.problems.isEmpty());

    ASSERT_TRUE(writeFile(program + QStringLiteral("/kestrane.ini"), "[General]\n"));
    EXPECT_EQ(cataloguePath(product, program), program + QStringLiteral("/kestrane.ini"));
    ASSERT_TRUE(writeFile(product + QStringLiteral("/KESTRANE.INI"), "[General]\n"));
    EXPECT_EQ(cataloguePath(product, program), product + QStringLiteral("/KESTRANE.INI"));
}

// ---- Listing ------------------------------------------------------------------------------

TEST(SourceListing, UnattendedNeedsAFileBelowTheRootFolder) {
    // Only W2K is listed: its root folder "w2k" matches the folder W2K, and it holds a file. EMPTY
    // holds only folders, while NOWHERE and the empty root folder name nothing, and all three are
    // skipped quietly. LINKED points outside and is skipped quietly too. Only the ".." escape is
    // reported, prefixed with the entry's name.
    SiteTree site;
    QDir().mkpath(site.share() + QStringLiteral("/EMPTY/SUB"));
    site.file(site.share() + QStringLiteral("/W2K/I386/NTLDR"));
    site.link(site.outside(), site.share() + QStringLiteral("/LINKED"));
    Catalogue catalogue;
    auto os = [](const char* name, const char* folder) {
        CatalogueEntry e;
        e.name = QString::fromLatin1(name);
        e.rootFolder = QString::fromLatin1(folder);
        return e;
    };
    catalogue.operatingSystems = {os("Empty", "EMPTY"),       os("W2K", "w2k"),
                                  os("Missing", "NOWHERE"),   os("No folder", ""),
                                  os("Escape", "..\\..\\.."), os("Linked", "LINKED")};
    const Listing listing = listSources(SourceType::Unattended, site.roots, catalogue, site.paths);
    ASSERT_EQ(listing.items.size(), 1u);
    EXPECT_EQ(listing.items[0].name, QStringLiteral("W2K"));
    ASSERT_EQ(listing.problems.size(), 1);
    EXPECT_TRUE(listing.problems[0].startsWith(QStringLiteral("Escape: ")));
}

TEST(SourceListing, CloneAndAgentImagesFromTheImageStore) {
    SiteTree site;
    site.description(QStringLiteral("First.LPC"), QStringLiteral("First"),
                     QStringLiteral("CLONE000.PQI"));
    site.description(QStringLiteral("NoImage.lpc"), QStringLiteral("No image"), QString());
    site.description(QStringLiteral("Escape.LPC"), QStringLiteral("Escape"),
                     QStringLiteral("..\\..\\etc\\passwd"));
    // The length is given explicitly so the embedded NUL and control bytes are kept.
    site.file(site.store() + QStringLiteral("/Binary.LPC"),
              QByteArray("[Client]\nName=Bin\0\x7f\x01[Clone]\nImage=CLONE001.PQI\n", 43));
    site.description(QStringLiteral("Agent.zbc"), QStringLiteral("Agent"),
                     QStringLiteral("AGENTS\\A1\\CLONE.ZBZ"));
    site.description(QStringLiteral("Bare.zbc"), QStringLiteral("Bare"), QString());
    site.description(QStringLiteral("Odd.zbc"), QStringLiteral("Odd"),
                     QStringLiteral("AGENTS\\A1\\OTHER.ZBZ"));

    // Images come from the store, so an empty catalogue is passed.
    const Listing clones = listSources(SourceType::PQImage, site.roots, {}, site.paths);
    ASSERT_EQ(clones.items.size(), 1u);
    EXPECT_EQ(clones.items[0].name, QStringLiteral("First"));
    // For a clone, path holds the Image value as written and file holds the native path of the
    // description.
    EXPECT_EQ(clones.items[0].path, QStringLiteral("CLONE000.PQI"));
    EXPECT_EQ(clones.items[0].file, site.store() + QStringLiteral("/First.LPC"));
    // NoImage is skipped without a problem; the binary file and the escaping Image are reported.
    EXPECT_EQ(clones.problems.size(), 2) << clones.problems.join(u'\n').toStdString();
    EXPECT_TRUE(clones.problems.join(u'\n').contains(QStringLiteral("is not a text file")));
    EXPECT_TRUE(clones.problems.join(u'\n').contains(QStringLiteral("Escape.LPC")));

    // For agents, path is Image with its trailing "\CLONE.ZBZ" removed, so "AGENTS\A1\CLONE.ZBZ"
    // gives "AGENTS\A1". An empty Image is still listed, with an empty path, while an image of
    // another name is reported.
    const Listing agents = listSources(SourceType::ReplixAgent, site.roots, {}, site.paths);
    ASSERT_EQ(agents.items.size(), 2u);
    EXPECT_EQ(agents.items[0].name, QStringLiteral("Agent"));
    EXPECT_EQ(agents.items[0].path, QStringLiteral("AGENTS\\A1"));
    EXPECT_EQ(agents.items[1].name, QStringLiteral("Bare"));
    EXPECT_TRUE(agents.items[1].path.isEmpty());
    ASSERT_EQ(agents.problems.size(), 1);
    EXPECT_TRUE(agents.problems[0].contains(QStringLiteral("does not end in \\CLONE.ZBZ")));
}

// Catalogues, description files and the files profiles name are read only when they are
// regular files: a FIFO among them never holds the listing or the dependency walk up.
TEST(SourceFiles, AFifoOrADeviceIsNeverRead) {
    // Opening a FIFO for reading would wait for a writer, and reading /dev/zero would never end,
    // so both must be refused before any read.
    SiteTree site;
    const QString fifo = site.store() + QStringLiteral("/Pipe.LPC");
    ASSERT_TRUE(test::makeFifo(QFile::encodeName(fifo).toStdString()));
    for (const QString& path : {fifo, QStringLiteral("/dev/zero")}) {
        SCOPED_TRACE(path.toStdString());
        QString problem;
        std::optional<QByteArray> bytes;
        // The helper lets the test detect a read that blocked on the FIFO, using the failure
        // message below.
        EXPECT_TRUE(test::runReleasingFifo(QFile::encodeName(fifo).toStdString(), [&] {
            bytes = readTextFile(path, MaxDescriptionBytes, &problem);
        })) << "the read waited for a writer";
        EXPECT_FALSE(bytes.has_value());
        EXPECT_TRUE(problem.contains(QStringLiteral("is not a regular file")))
            << problem.toStdString();
    }
}

// ---- Dependent profiles -------------------------------------------------------------------

TEST(SourceDependents, Rules) {
    // The SP entry's language "eng " differs in case and has a trailing space, yet matches "ENG";
    // language comparison trims and ignores case.
    CatalogueEntry os;
    os.number = 8;
    os.language = QStringLiteral("ENG");
    CatalogueEntry sp;
    sp.servicePack = true;
    sp.number = 3;
    sp.osMin = 8;
    sp.osMax = 10;
    sp.language = QStringLiteral("eng ");
    // An entry with number 0 stands for any service pack number the profile has.
    CatalogueEntry anySp = sp;
    anySp.number = 0;

    struct Case {
        const char* label;
        ProfileFacts profile;
        int profileSp;
        bool os, sp, anySp;
    };
    // ProfileFacts holds name, type, OS code and language; only type 5 profiles match OS or SP
    // entries. An OS entry needs the same code; an SP entry needs the code within osMin..osMax,
    // here 8..10, plus an equal SP number unless the entry's number is 0. So code 9 with SP 2
    // fails the SP entry but passes anySp.
    const std::vector<Case> cases = {
        {"same code and language", {"P", 5, 8, "ENG"}, 3, true, true, true},
        {"language in lower case", {"P", 5, 8, " eng"}, 3, true, true, true},
        {"other language", {"P", 5, 8, "GER"}, 3, false, false, false},
        {"other code inside the range", {"P", 5, 10, "ENG"}, 3, false, true, true},
        {"code below the range", {"P", 5, 7, "ENG"}, 3, false, false, false},
        {"code above the range", {"P", 5, 11, "ENG"}, 3, false, false, false},
        {"other service pack", {"P", 5, 9, "ENG"}, 2, false, false, true},
        {"no service pack file", {"P", 5, 8, "ENG"}, 0, true, false, true},
        {"clone profile", {"P", 1, 8, "ENG"}, 3, false, false, false},
        {"disposal profile", {"P", 6, 8, "ENG"}, 3, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(usesOperatingSystem(c.profile, os), c.os);
        EXPECT_EQ(usesServicePack(c.profile, sp, c.profileSp), c.sp);
        EXPECT_EQ(usesServicePack(c.profile, anySp, c.profileSp), c.anySp);
    }

    // A clone image matches only a type 1 profile, with names compared after trimming but with
    // case kept. Empty names never match.
    const ProfileFacts clone{"C", 1, 0, {}};
    const ProfileFacts install{"I", 5, 0, {}};
    EXPECT_TRUE(usesCloneImage(clone, QStringLiteral("Gold "), QStringLiteral("Gold")));
    EXPECT_FALSE(usesCloneImage(clone, QStringLiteral("gold"), QStringLiteral("Gold")));
    EXPECT_FALSE(usesCloneImage(clone, QString(), QString()));
    EXPECT_FALSE(usesCloneImage(install, QStringLiteral("Gold"), QStringLiteral("Gold")));

    // Built-in names must match exactly, so the spelling "Deploy Centre" is not built in.
    for (const char* name :
         {"Quick - Limited Security", "Medium Security", "High Security", "Deploy Center"})
        EXPECT_TRUE(isBuiltInProfile(QString::fromLatin1(name)));
    EXPECT_FALSE(isBuiltInProfile(QStringLiteral("Deploy Centre")));
}

// Profile 1 names "gold.lpc" in lower case yet is found, so the description path is compared
// ignoring case. Profile 3 names the same file but is built in and left out.
TEST(SourceDependents, WalksTheProfilesOfTheEngine) {
    SiteTree site;
    site.description(QStringLiteral("Gold.LPC"), QStringLiteral("Gold"),
                     QStringLiteral("CLONE000.PQI"));
    site.description(QStringLiteral("Silver.LPC"), QStringLiteral("Silver"),
                     QStringLiteral("CLONE001.PQI"));
    site.file(site.base() + QStringLiteral("/P4/install.ini"),
              "[General]\nService Pack Number=4\n");
    test::ScriptedEngine engine;
    test::RecordSite records;
    records.addProfile(1, QStringLiteral("Gold clone"), 1)
        .setImageFile(QStringLiteral("\\\\SRV\\KST\\PQImages\\gold.lpc"));
    records.addProfile(2, QStringLiteral("Silver clone"), 1)
        .setImageFile(QStringLiteral("\\\\SRV\\KST\\PQImages\\Silver.LPC"));
    // A built-in profile is never listed, whatever it names.
    records.addProfile(3, QStringLiteral("Deploy Center"), 1)
        .setImageFile(QStringLiteral("\\\\SRV\\KST\\PQImages\\Gold.LPC"));
    ProfileRecord& w2k = records.addProfile(4, QStringLiteral("W2K install"), 5);
    w2k.setOsCode(8);
    w2k.setLanguageCode(QStringLiteral("ENG"));
    w2k.setAppInstallFile(QStringLiteral("\\\\SRV\\KST\\P4\\install.ini"));
    ProfileRecord& xp = records.addProfile(5, QStringLiteral("XP install"), 5);
    xp.setOsCode(11);
    xp.setLanguageCode(QStringLiteral("ENG"));
    records.attach(engine);

    SourceItem gold;
    gold.name = QStringLiteral("Gold");
    auto names = [&](SourceType type, const SourceItem& item) {
        const DependentResult result = dependentProfiles(engine, site.paths, type, item);
        EXPECT_EQ(result.status, 0);
        return result.names;
    };
    EXPECT_EQ(names(SourceType::PQImage, gold), QStringList{QStringLiteral("Gold clone")});
    // The agent search with the same item also finds the clone profile, by the item's name "Gold".
    EXPECT_EQ(names(SourceType::ReplixAgent, gold), QStringList{QStringLiteral("Gold clone")});

    SourceItem sp4 = osItem(QStringLiteral("SP4"));
    sp4.entry.servicePack = true;
    sp4.entry.number = 4;
    sp4.entry.osMin = 8;
    sp4.entry.osMax = 11;
    sp4.entry.language = QStringLiteral("ENG");
    // W2K's install file reads service pack 4, which equals the entry's number. XP has no install
    // file, so its SP number is 0; it matches only once the entry's number becomes 0, since its
    // code 11 lies within 8..11.
    EXPECT_EQ(names(SourceType::Unattended, sp4), QStringList{QStringLiteral("W2K install")});
    sp4.entry.number = 0;
    EXPECT_EQ(names(SourceType::Unattended, sp4),
              (QStringList{QStringLiteral("W2K install"), QStringLiteral("XP install")}));

    // Every profile-details call now fails with status 2. The status is passed back, and the test
    // checks the location value reported with it.
    engine.on.GetFullProfileDetails = [](std::int32_t&, ProfileRecord&, std::uint8_t&) {
        return std::int32_t(2);
    };
    const DependentResult failed = dependentProfiles(engine, site.paths, SourceType::PQImage, gold);
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.location, 20002);
}

// A clone profile names its image in one of several ways: the wizard (and every copy of a
// wizard-made profile) through the final image command file of its own folder, the notebook
// through the description file, spelt as typed or as a file dialog gave it, or a command
// file written by hand that names the image file only. Each one uses the image.
TEST(SourceDependents, EveryProfileNamingTheImageIsFoundHoweverItWasMade) {
    // storeImages pairs the store's descriptions with their images. Both image files must exist,
    // or fewer than two are returned.
    SiteTree site;
    site.description(QStringLiteral("Golden Win.LPC"), QStringLiteral("Golden Win"),
                     QStringLiteral("CLONE000.PQI"));
    site.file(site.store() + QStringLiteral("/CLONE000.PQI"), "image");
    site.description(QStringLiteral("Silver.LPC"), QStringLiteral("Silver"),
                     QStringLiteral("CLONE001.PQI"));
    site.file(site.store() + QStringLiteral("/CLONE001.PQI"), "image");
    const QString systemBase = QStringLiteral("\\\\SRV\\KST\\");
    const std::vector<StoreImage> images = storeImages(site.paths, systemBase);
    ASSERT_EQ(images.size(), 2u);

    test::ScriptedEngine engine;
    test::RecordSite records;
    // Incremented for each profile added, so every record gets its own id.
    std::int32_t handle = 0;
    auto byWizard = [&](const QString& name, const QString& folder, const StoreImage& image) {
        WizardProfile made;
        made.type = ProfileType::OsClone;
        made.name = name;
        made.folder = folder;
        made.osCode = 11;
        made.language = QStringLiteral("ENG");
        made.image = image;
        // An empty string from createProfileFolder means the folder was made.
        ASSERT_EQ(createProfileFolder(site.paths, systemBase, made), QString());
        writeWizardRecord(made, systemBase, QStringLiteral("\\\\SRV"),
                          records.addProfile(++handle, name, ProfileType::OsClone));
    };
    auto naming = [&](const QString& name, const QString& imageFile) {
        records.addProfile(++handle, name, ProfileType::OsClone).setImageFile(imageFile);
    };
    byWizard(QStringLiteral("Gold by the wizard"), QStringLiteral("GOLD"), images[0]);
    byWizard(QStringLiteral("Silver by the wizard"), QStringLiteral("SILVER"), images[1]);
    // A copy keeps the original's ImageFile.
    naming(QStringLiteral("Copy of Gold by the wizard"),
           QStringLiteral("\\\\SRV\\KST\\IMGWIZ\\GOLD\\FINAL.ZBI"));
    naming(QStringLiteral("Gold in other case"),
           QStringLiteral("\\\\srv\\kst\\pqimages\\GOLDEN WIN.lpc"));
    naming(QStringLiteral("Gold by its native path"), site.store() + QStringLiteral("/Golden Win.LPC"));
    // A hand-written command file naming the image in lower case, which still matches
    // CLONE000.PQI.
    site.file(site.base() + QStringLiteral("/CMD/IMAGE.ZBI"),
              "[Clone]\r\nImage=\\\\SRV\\KST\\PQImages\\clone000.pqi\r\n");
    naming(QStringLiteral("Gold by the image file"),
           QStringLiteral("\\\\SRV\\KST\\CMD\\IMAGE.ZBI"));
    // This command file does not exist, so the profile must not be found.
    naming(QStringLiteral("Nothing at all"), QStringLiteral("\\\\SRV\\KST\\CMD\\NONE.ZBI"));
    records.attach(engine);

    const Listing clones = listSources(SourceType::PQImage, site.roots, {}, site.paths);
    ASSERT_EQ(clones.items.size(), 2u);
    ASSERT_EQ(clones.items[0].name, QStringLiteral("Golden Win"));
    auto names = [&](const SourceItem& item) {
        const DependentResult result =
            dependentProfiles(engine, site.paths, SourceType::PQImage, item);
        EXPECT_EQ(result.status, 0);
        return result.names;
    };
    // Names come back in the order the records were added. The Silver image is reached only
    // through its wizard profile.
    EXPECT_EQ(names(clones.items[0]),
              (QStringList{"Gold by the wizard", "Copy of Gold by the wizard", "Gold in other case",
                           "Gold by its native path", "Gold by the image file"}));
    EXPECT_EQ(names(clones.items[1]), QStringList{"Silver by the wizard"});
}

// ---- Deletion: every path stays inside the site -------------------------------------------

TEST(SourceDeletion, PathsOutsideTheSiteAreRefusedAndNothingOutsideIsTouched) {
    struct Case {
        const char* label;
        SourceType type;
        QString value; // root folder (type 0), Image (1 and 2)
        bool refused;
        // Relative to the deployment share or the image store: what must be gone and what
        // must still be there afterwards.
        QStringList gone, kept;
    };
    // Paths with "..", absolute paths, drive letters, the share itself, paths through a link, and
    // a UNC path into the product folder for an unattended source are all refused, and nothing is
    // deleted. A root folder that is itself a link goes as a link, and a tree holding links is
    // removed without following them. For images the description goes with the image; for agents,
    // the folder holding CLONE.ZBZ goes. "\CLONE.ZBZ" names the whole share and is refused.
    const std::vector<Case> cases = {
        {"root folder through ..", SourceType::Unattended, "..\\..\\..\\outside", true, {}, {}},
        {"root folder with .. inside", SourceType::Unattended, "W2K\\..\\..\\KST", true, {}, {}},
        {"absolute root folder", SourceType::Unattended, "/etc", true, {}, {}},
        {"root folder as a native path outside", SourceType::Unattended, "@OUTSIDE@", true, {}, {}},
        {"drive letter", SourceType::Unattended, "C:\\WINNT", true, {}, {}},
        {"the share itself", SourceType::Unattended, ".", true, {}, {"share:W2K/I386/NTLDR"}},
        {"through a linked folder", SourceType::Unattended, "LINKED\\sub", true, {}, {}},
        {"a linked root folder goes as a link",
         SourceType::Unattended,
         "LINKED",
         false,
         {"share:LINKED"},
         {}},
        {"tree holding links to outside", SourceType::Unattended, "W2K", false, {"share:W2K"}, {}},
        {"UNC root folder inside the share",
         SourceType::Unattended,
         "\\\\SRV\\VELD$$\\w2k",
         false,
         {"share:W2K"},
         {}},
        {"UNC root folder in the product folder",
         SourceType::Unattended,
         "\\\\SRV\\KST\\PQImages",
         true,
         {},
         {"store:CLONE000.PQI"}},
        {"image through ..",
         SourceType::PQImage,
         "..\\..\\..\\outside\\sentinel.txt",
         true,
         {},
         {"store:Item.LPC"}},
        {"image naming /etc/passwd",
         SourceType::PQImage,
         "..\\..\\etc\\passwd",
         true,
         {},
         {"store:Item.LPC"}},
        {"absolute image", SourceType::PQImage, "@SENTINEL@", true, {}, {"store:Item.LPC"}},
        {"image linked outside",
         SourceType::PQImage,
         "LINK.PQI",
         false,
         {"store:LINK.PQI", "store:Item.LPC"},
         {}},
        {"image in the store",
         SourceType::PQImage,
         "clone000.pqi",
         false,
         {"store:CLONE000.PQI", "store:Item.LPC"},
         {}},
        {"image as a UNC path in the store",
         SourceType::PQImage,
         "\\\\SRV\\KST\\PQImages\\CLONE000.PQI",
         false,
         {"store:CLONE000.PQI", "store:Item.LPC"},
         {}},
        {"agent image outside",
         SourceType::ReplixAgent,
         "..\\..\\outside\\CLONE.ZBZ",
         true,
         {},
         {}},
        {"agent image naming the whole share",
         SourceType::ReplixAgent,
         "\\CLONE.ZBZ",
         true,
         {},
         {"store:Item.LPC", "share:W2K/I386/NTLDR"}},
        {"agent image in the share",
         SourceType::ReplixAgent,
         "\\\\SRV\\VELD$$\\W2K\\CLONE.ZBZ",
         false,
         {"share:W2K", "store:Item.LPC"},
         {}},
        {"agent image through a link",
         SourceType::ReplixAgent,
         "LINKED\\CLONE.ZBZ",
         false,
         {"share:LINKED", "store:Item.LPC"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh tree for each case, so one case's deletions cannot change the next.
        SiteTree site;
        site.file(site.share() + QStringLiteral("/W2K/I386/NTLDR"));
        site.file(site.share() + QStringLiteral("/W2K/CLONE.ZBZ"));
        // These links from inside the share and store lead to the outside folder and the sentinel,
        // so any deletion that follows a link would damage the outside folder.
        site.link(site.outside(), site.share() + QStringLiteral("/W2K/I386/outdir"));
        site.link(site.sentinel(), site.share() + QStringLiteral("/W2K/outfile"));
        site.link(site.outside(), site.share() + QStringLiteral("/LINKED"));
        site.file(site.store() + QStringLiteral("/CLONE000.PQI"));
        site.link(site.sentinel(), site.store() + QStringLiteral("/LINK.PQI"));
        QString value = c.value;
        // The outside folder's native path is known only at run time, so it is substituted into
        // the value here.
        value.replace(QStringLiteral("@OUTSIDE@"), site.outside());
        value.replace(QStringLiteral("@SENTINEL@"), site.sentinel());

        SourceItem item = osItem(value);
        // For image types the value becomes the description's Image, and item.file points at that
        // description, so the plan can delete it as well.
        if (c.type != SourceType::Unattended) {
            site.description(QStringLiteral("Item.LPC"), QStringLiteral("Item"), value);
            item.name = QStringLiteral("Item");
            item.file = site.store() + QStringLiteral("/Item.LPC");
        }
        const DeletionPlan plan = planDeletion(c.type, item, site.roots, site.paths);
        EXPECT_EQ(!plan.refused.isEmpty(), c.refused) << plan.refused.join(u'\n').toStdString();
        SourceDeleter deleter;
        const DeletionResult result = deleter.run(plan);
        // Each refusal counts as one failure, and nothing else may fail.
        EXPECT_EQ(result.failed, int(plan.refused.size()));
        // Progress reaches its total even when the plan holds refusals.
        EXPECT_EQ(deleter.done(), deleter.total());

        EXPECT_TRUE(site.outsideIntact());
        // "share:<path>" lies in the deployment share, "store:<path>" in the image store.
        auto where = [&](const QString& place) {
            // The text after the first colon, so "share:W2K/I386/NTLDR" gives "W2K/I386/NTLDR".
            const QString rest = place.section(u':', 1);
            return (place.startsWith(QStringLiteral("share:")) ? site.share() : site.store()) +
                   u'/' + rest;
        };
        for (const QString& gone : c.gone) {
            const QFileInfo info(where(gone));
            // exists() follows links, so isSymLink() also catches a link that remains and points
            // at a missing target.
            EXPECT_FALSE(info.exists() || info.isSymLink()) << gone.toStdString();
        }
        for (const QString& kept : c.kept)
            EXPECT_TRUE(QFileInfo::exists(where(kept))) << kept.toStdString();
        // The share and store folders themselves must survive every case.
        EXPECT_TRUE(QFileInfo(site.share()).isDir());
        EXPECT_TRUE(QFileInfo(site.store()).isDir());
    }
}

TEST(SourceDeletion, AnImageStoreThatIsALinkIsNeverEntered) {
    SiteTree site;
    // The real store must be removed first, so that a link can take its place.
    ASSERT_TRUE(QDir(site.store()).removeRecursively());
    site.file(site.outside() + QStringLiteral("/CLONE000.PQI"));
    site.link(site.outside(), site.store());
    SourceItem item;
    item.name = QStringLiteral("Item");
    item.file = site.store() + QStringLiteral("/Item.LPC");
    site.file(site.outside() + QStringLiteral("/Item.LPC"),
              "[Client]\nName=Item\n[Clone]\nImage=CLONE000.PQI\n");
    // The store is a link, so the plan has no targets, holds a refusal, and both files behind the
    // link stay.
    const DeletionPlan plan = planDeletion(SourceType::PQImage, item, site.roots, site.paths);
    EXPECT_TRUE(plan.targets.empty());
    EXPECT_FALSE(plan.refused.isEmpty());
    SourceDeleter().run(plan);
    EXPECT_TRUE(QFileInfo::exists(site.outside() + QStringLiteral("/CLONE000.PQI")));
    EXPECT_TRUE(QFileInfo::exists(site.outside() + QStringLiteral("/Item.LPC")));
    EXPECT_TRUE(site.outsideIntact());
}

TEST(SourceDeletion, FoldersSwappedForLinksWhileDeletingAreRemovedAsLinks) {
    SiteTree site;
    site.file(site.outside() + QStringLiteral("/inner"));
    site.file(site.share() + QStringLiteral("/XP/top"));
    site.file(site.share() + QStringLiteral("/XP/SUB/inner"));
    site.file(site.share() + QStringLiteral("/SP/file"));
    const SourceItem xp = osItem(QStringLiteral("XP"));
    const SourceItem sp = osItem(QStringLiteral("SP"));
    DeletionPlan plan = planDeletion(SourceType::Unattended, xp, site.roots, site.paths);
    const DeletionPlan second = planDeletion(SourceType::Unattended, sp, site.roots, site.paths);
    ASSERT_EQ(plan.targets.size(), 1u);
    ASSERT_EQ(second.targets.size(), 1u);
    // Both targets run in one plan, so a single walk meets both swaps.
    plan.targets.push_back(second.targets[0]);

    // The root folder of one target becomes a link before the walk starts, and a subfolder of
    // the other while the walk is inside its parent.
    ASSERT_TRUE(QDir(site.share() + QStringLiteral("/SP")).removeRecursively());
    site.link(site.outside(), site.share() + QStringLiteral("/SP"));
    SourceDeleter deleter;
    // The hook runs with each entry's path, and returning false injects no failure. On reaching
    // XP/top it replaces XP/SUB with a link to outside before the walk reaches it.
    deleter.setFault([&](const QString& path) {
        if (path.endsWith(QStringLiteral("/XP/top"))) {
            EXPECT_TRUE(QDir(site.share() + QStringLiteral("/XP/SUB")).removeRecursively());
            EXPECT_TRUE(QFile::link(site.outside(), site.share() + QStringLiteral("/XP/SUB")));
        }
        return false;
    });
    const DeletionResult result = deleter.run(plan);
    EXPECT_EQ(result.failed, 0);
    EXPECT_TRUE(site.outsideIntact());
    EXPECT_TRUE(QFileInfo::exists(site.outside() + QStringLiteral("/inner")));
    EXPECT_FALSE(QFileInfo(site.share() + QStringLiteral("/XP")).exists());
    // SP was already a link when the walk started. It must be gone as a link, with nothing outside
    // removed.
    EXPECT_FALSE(QFileInfo(site.share() + QStringLiteral("/SP")).isSymLink());
}

TEST(SourceDeletion, CountsWhatCouldNotBeDeletedAndAdvancesPerEntry) {
    SiteTree site;
    // Eight files and the folders XP, I386 and LANG give the total of 11 entries.
    for (int i = 0; i < 5; ++i)
        site.file(site.share() + QStringLiteral("/XP/I386/f%1").arg(i));
    site.file(site.share() + QStringLiteral("/XP/I386/LANG/stuck"));
    site.file(site.share() + QStringLiteral("/XP/setup.exe"));
    site.file(site.share() + QStringLiteral("/XP/locked"));
    const DeletionPlan plan =
        planDeletion(SourceType::Unattended, osItem(QStringLiteral("XP")), site.roots, site.paths);
    ASSERT_TRUE(plan.refused.isEmpty());

    SourceDeleter deleter;
    std::vector<int> progress;
    // The hook is called once per entry, files and folders alike, before that entry is counted.
    // done() therefore reads 0, 1, …, 10, and returning true makes that entry fail.
    deleter.setFault([&](const QString& path) {
        progress.push_back(deleter.done());
        return path.endsWith(QStringLiteral("/stuck")) || path.endsWith(QStringLiteral("/locked"));
    });
    const DeletionResult result = deleter.run(plan);
    // The two files, and the three folders they keep from being removed.
    EXPECT_EQ(result.failed, 5);
    // f0–f4 and setup.exe are deleted: 6 of the 11 entries.
    EXPECT_EQ(result.deleted, 6);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(deleter.total(), 11);
    EXPECT_EQ(deleter.done(), 11);
    ASSERT_EQ(progress.size(), 11u);
    for (std::size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], int(i));
    EXPECT_TRUE(QFileInfo::exists(site.share() + QStringLiteral("/XP/I386/LANG/stuck")));
    EXPECT_TRUE(QFileInfo::exists(site.share() + QStringLiteral("/XP/locked")));
    EXPECT_FALSE(QFileInfo::exists(site.share() + QStringLiteral("/XP/setup.exe")));
    EXPECT_FALSE(QFileInfo::exists(site.share() + QStringLiteral("/XP/I386/f0")));
}

TEST(SourceDeletion, FilesGoBeforeSubfoldersAndCancelStopsTheWalk) {
    SiteTree site;
    site.file(site.share() + QStringLiteral("/XP/A/a1"));
    site.file(site.share() + QStringLiteral("/XP/B/b1"));
    site.file(site.share() + QStringLiteral("/XP/top"));
    const DeletionPlan plan =
        planDeletion(SourceType::Unattended, osItem(QStringLiteral("XP")), site.roots, site.paths);
    SourceDeleter deleter;
    QStringList order;
    // Recording every path shows the walk's order; cancelling on the third call must stop any
    // further calls.
    deleter.setFault([&](const QString& path) {
        order << path.mid(site.share().size() + 1);
        if (order.size() == 3) deleter.cancel();
        return false;
    });
    const DeletionResult result = deleter.run(plan);
    EXPECT_TRUE(result.cancelled);
    ASSERT_GE(order.size(), 3);
    EXPECT_EQ(order[0], QStringLiteral("XP/top"));
    // Files of a folder come before its subfolders, but the order between A and B is not fixed.
    EXPECT_TRUE(order[1] == QStringLiteral("XP/A/a1") || order[1] == QStringLiteral("XP/B/b1"));
    EXPECT_EQ(order.size(), 3); // nothing after the cancel
    EXPECT_TRUE(QFileInfo(site.share() + QStringLiteral("/XP")).isDir());
    // Entries skipped by cancelling do not count as failures, and XP is left in place.
    EXPECT_EQ(result.failed, 0);
}

TEST(SourceDeletion, AnImageGoneBeforeTheDeletionIsReportedAndTheRestGoes) {
    SiteTree site;
    site.description(QStringLiteral("Gold.LPC"), QStringLiteral("Gold"),
                     QStringLiteral("CLONE004.PQI"));
    site.file(site.store() + QStringLiteral("/CLONE004.PQI"));
    const Listing listing = listSources(SourceType::PQImage, site.roots, {}, site.paths);
    ASSERT_EQ(listing.items.size(), 1u);
    // The image vanishes between listing and planning. The run reports it as "no longer exists",
    // not as a failure, and still deletes the description.
    ASSERT_TRUE(QFile::remove(site.store() + QStringLiteral("/CLONE004.PQI")));
    const DeletionPlan plan =
        planDeletion(SourceType::PQImage, listing.items[0], site.roots, site.paths);
    const DeletionResult result = SourceDeleter().run(plan);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(result.deleted, 1);
    ASSERT_EQ(result.problems.size(), 1);
    EXPECT_TRUE(result.problems[0].contains(QStringLiteral("no longer exists")));
    EXPECT_FALSE(QFileInfo::exists(site.store() + QStringLiteral("/Gold.LPC")));
}

TEST(SourceDeletion, TheDescriptionIsFoundByNameWhenItsFileChanged) {
    SiteTree site;
    site.description(QStringLiteral("Old.LPC"), QStringLiteral("Other"),
                     QStringLiteral("CLONE001.PQI"));
    site.description(QStringLiteral("New.LPC"), QStringLiteral("Gold"),
                     QStringLiteral("CLONE002.PQI"));
    site.file(site.store() + QStringLiteral("/CLONE001.PQI"));
    site.file(site.store() + QStringLiteral("/CLONE002.PQI"));
    SourceItem item;
    item.name = QStringLiteral("Gold");
    // The item's file points at Old.LPC, whose Name is "Other". The plan finds New.LPC by the name
    // "Gold" instead, so New.LPC and CLONE002.PQI go and Old.LPC keeps its image.
    item.file = site.store() + QStringLiteral("/Old.LPC");
    const DeletionResult result =
        SourceDeleter().run(planDeletion(SourceType::PQImage, item, site.roots, site.paths));
    EXPECT_EQ(result.deleted, 2);
    EXPECT_TRUE(QFileInfo::exists(site.store() + QStringLiteral("/Old.LPC")));
    EXPECT_TRUE(QFileInfo::exists(site.store() + QStringLiteral("/CLONE001.PQI")));
    EXPECT_FALSE(QFileInfo::exists(site.store() + QStringLiteral("/CLONE002.PQI")));
    EXPECT_FALSE(QFileInfo::exists(site.store() + QStringLiteral("/New.LPC")));
}

TEST(SourceFreeSpace, BytesAsMegabytes) {
    // 3221225472 bytes / 1048576 = 3072 MB, and 2^40 bytes / 2^20 = 1048576 MB.
    EXPECT_DOUBLE_EQ(megabytes(3221225472ull), 3072.0);
    EXPECT_DOUBLE_EQ(megabytes(0), 0.0);
    EXPECT_DOUBLE_EQ(megabytes(1ull << 40), 1048576.0);
    QTemporaryDir dir;
    // Free space under a fresh temporary folder is read from the real disk, so the test checks
    // only that it is positive.
    EXPECT_GT(freeSpaceMB(dir.path()), 0.0);
}

} // namespace
} // namespace kes
