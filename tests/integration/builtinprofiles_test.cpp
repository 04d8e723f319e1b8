// The built-in profiles, Copy and Delete over the built-in engine: the first activation of the
// site window makes sure of the disposal profiles without deleting any (built-in ones keep
// their handles and systems, the user's own stay as they are) and of one image-creation
// profile; a wizard-made profile's copy shares its folder, and deleting the last profile of
// a folder removes the folder, never anything outside the site's wizard profile folders.

#include "console/kessite.h"
#include "profiles/builtinprofiles.h"
#include "profiles/kesprofile.h"
#include "profiles/profilecommands.h"
#include "profiles/sharedcount.h"
#include "realsite.h"

#include "support/gui/treerows.h"
#include <QDir>
#include <QFile>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>

namespace kes {
namespace {

using I32 = std::int32_t;

// Pairs a profile's engine handle with the record read under it. profilesByName keys these by
// profile name, so a test can find a profile by name and still compare the handle it kept from
// before activation.
struct Stored {
    I32 handle = 0;
    ProfileRecord record;
};

// Opens a real site through RealSite and drives the built-in engine directly. Tests first seed
// profiles and systems with addProfile and addSystem, then call activate to build a site window
// over that state, then read the result back with profilesByName and systemsOf.
class BuiltInProfilesOverEngine : public ::testing::Test, protected RealSite {
protected:
    void SetUp() override {
        // open() must succeed before the engine can be asked for its folders.
        ASSERT_TRUE(open());
        // Built from the servers root so that nativePath can turn a profile's site path text into
        // a local file path.
        context.paths = PathMap(engine.folders().serversRoot());
        // pattern() prefixes systemBase, so an empty base would make every expected image path
        // wrong.
        ASSERT_FALSE(context.systemBase.isEmpty());
    }

    // A profile stored directly through the engine.
    I32 addProfile(const QString& name, int type, const QString& image, int ram = 0, int clone = 0,
                   int wizard = 0) {
        // Profile stored directly through the engine. Asking in New mode first gives a blank
        // record carrying the engine's defaults, and only the listed fields are then changed.
        ProfileRecord r;
        I32 handle = 0;
        EXPECT_EQ(engine.GetFullProfileDetails(handle, r, ProfileMode::New), 0);
        r.setProfileName(name);
        r.setProfileType(std::uint8_t(type));
        r.setImageFile(image);
        r.setMinRamMB(std::uint32_t(ram));
        r.setCreatesCloneImage(std::uint8_t(clone));
        r.setWizardCreated(std::uint8_t(wizard));
        r.setRecordAction(4);
        // The New-mode read may leave a value in handle. It is zeroed again so the put stores a
        // new profile and fills handle with the key it got; the caller keeps that key to compare
        // against after activation.
        handle = 0;
        EXPECT_EQ(engine.PutFullProfileDetails(handle, r, 0), 0);
        return handle;
    }

    // Creates a blank system that has only an address and stores it, which fills key. MoveClient
    // then assigns it to the profile. MoveClient takes its target by reference, hence the local
    // copy.
    I32 addSystem(const QString& address, I32 profile) {
        SystemRecord r;
        SystemDiffRecord d;
        I32 key = 0;
        std::uint8_t mode = ClientMode::New;
        EXPECT_EQ(engine.GetFullClientDetails(key, r, mode, d), 0);
        r.setAddress(address);
        EXPECT_EQ(engine.PutFullClientDetails(key, r, d), 0);
        I32 target = profile;
        EXPECT_EQ(engine.MoveClient(key, target), 0);
        return key;
    }

    // Walks the engine's cursor, which GetNextClientByProfile advances to the next system key of
    // the profile. The loop stops on a non-zero return or a zero cursor, so a profile without
    // systems gives an empty set.
    std::set<I32> systemsOf(I32 profile) {
        std::set<I32> keys;
        I32 cursor = 0;
        while (engine.GetNextClientByProfile(cursor, profile) == 0 && cursor != 0)
            keys.insert(cursor);
        return keys;
    }

    // Same cursor walk over every profile. The handle is copied into key because
    // GetFullProfileDetails takes it by reference and must not move the cursor. If two profiles
    // share a name, the later one replaces the earlier in the map.
    std::map<QString, Stored> profilesByName() {
        std::map<QString, Stored> all;
        I32 handle = 0;
        while (engine.GetNextProfile(handle) == 0 && handle != 0) {
            Stored s;
            s.handle = handle;
            I32 key = handle;
            EXPECT_EQ(engine.GetFullProfileDetails(key, s.record, ProfileMode::Read), 0);
            all[s.record.ProfileName()] = s;
        }
        return all;
    }

    // Each call replaces the previous site window, and the old one is destroyed by the unique_ptr.
    // It must come after seeding, because the first activation is what checks the built-in
    // profiles against what the engine holds.
    void activate() {
        site = std::make_unique<KesSite>(context);
        commands = installProfileNotebook(context, *site);
        site->activateFirstTime();
    }

    void selectProfile(I32 handle) {
        // Profile rows sit at level 1 of this tree. Only those rows are compared with handle, so a
        // system row whose key happens to equal handle is never picked. An unknown handle leaves
        // nothing selected.
        TreeProbe tree = siteTree(site, QStringLiteral("treSiteProfile"));
        tree->clearSelection();
        for (TreeRowIterator it(tree); *it; ++it)
            if ((*it)->data(0, kRowLevelRole).toInt() == 1 &&
                (*it)->data(0, kRowKeyRole).toInt() == handle) {
                tree->setCurrentItem(*it);
                (*it)->setSelected(true);
            }
        // The site's commands act on the selection it last took in, so it is refreshed after the
        // rows change.
        site->updateSelection();
    }

    // Builds the same text form a profile's ImageFile holds, so that stored and expected images
    // compare as strings.
    QString pattern(const char* file) const {
        return context.systemBase + QString::fromLatin1(file);
    }

    // Null until activate; only activate sets site and commands.
    std::unique_ptr<KesSite> site;
    ProfileCommands* commands = nullptr;
};

// What a start with some disposal profiles leaves.
struct StartProfile {
    const char* name;
    // File name below the system base, turned into the profile's image text by pattern().
    const char* file;
    int ram;      // non-zero: changed by the user
    bool builtIn; // carries a built-in name
};

// One start for the parameterised suite; label names the instance through PrintTo and the name
// generator below.
struct DisposalCase {
    const char* label;
    std::vector<StartProfile> start;
    bool recreated; // the list did not hold exactly three
};

// Lets gtest print a failing case as its label rather than as raw bytes.
void PrintTo(const DisposalCase& c, std::ostream* os) {
    *os << c.label;
}

class DisposalStart : public BuiltInProfilesOverEngine,
                      public ::testing::WithParamInterface<DisposalCase> {};

// Each start profile is stored as type 6 and given one system, addressed 00A0C90000 followed by a
// two-digit count from 01. Activation must not end the program.
TEST_P(DisposalStart, BuiltInsAreResetInPlaceOrMadeAndTheUsersOwnKept) {
    const DisposalCase& c = GetParam();
    std::map<QString, I32> handles;
    std::map<QString, I32> systems;
    int address = 1;
    for (const StartProfile& p : c.start) {
        const QString name = QString::fromLatin1(p.name);
        handles[name] = addProfile(name, 6, pattern(p.file), p.ram);
        systems[name] = addSystem(
            QStringLiteral("00A0C90000%1").arg(address++, 2, 10, QLatin1Char('0')), handles[name]);
    }
    activate();
    ASSERT_FALSE(context.ended);
    const auto after = profilesByName();

    int disposal = 0;
    for (const auto& [name, s] : after)
        if (s.record.ProfileType() == 6) ++disposal;
    std::set<QString> userOwn;
    for (const StartProfile& p : c.start)
        if (!p.builtIn) userOwn.insert(QString::fromLatin1(p.name));
    // Expected disposal count. "two" is recreated with one user profile ("My scrub"), so 3 + 1 =
    // 4; "three" is not recreated, so the count stays at the 3 it started with.
    EXPECT_EQ(disposal, c.recreated ? 3 + int(userOwn.size()) : int(c.start.size()));

    // Every profile there at the start is still there under its handle with its systems.
    for (const StartProfile& p : c.start) {
        const QString name = QString::fromLatin1(p.name);
        ASSERT_TRUE(after.count(name)) << name.toStdString();
        const Stored& s = after.at(name);
        EXPECT_EQ(s.handle, handles[name]) << name.toStdString();
        EXPECT_EQ(systemsOf(s.handle), std::set<I32>{systems[name]}) << name.toStdString();
        // Only a built-in name in a recreated start is reset. For "four", High Security started at
        // 128 MB and must read 0, while "Scrub copy" keeps its 8 MB and its file.
        const bool reset = c.recreated && p.builtIn;
        EXPECT_EQ(s.record.MinRamMB(), reset ? 0u : std::uint32_t(p.ram)) << name.toStdString();
        // A reset profile's image is checked against its built-in pattern in the loop below, not
        // against the start file.
        if (!reset) {
            EXPECT_EQ(s.record.ImageFile(), pattern(p.file));
        }
    }
    // When the start already held the right three, nothing below applies.
    if (!c.recreated) return;
    // Every entry of kDisposalProfiles must be present, whether it was reset in place or newly
    // made, with type 6, its own pattern file and every listed setting at zero.
    for (const DisposalProfile& builtIn : kDisposalProfiles) {
        const QString name = QString::fromLatin1(builtIn.name);
        ASSERT_TRUE(after.count(name)) << builtIn.name;
        const ProfileRecord& r = after.at(name).record;
        EXPECT_EQ(r.ProfileType(), 6);
        EXPECT_EQ(r.ImageFile(), pattern(builtIn.patternFile));
        EXPECT_EQ(r.AssignWizardEnabled(), 0);
        EXPECT_EQ(r.OsCode(), 0);
        EXPECT_EQ(r.MinRamMB(), 0u);
        // The engine provisions the pattern file each profile names.
        EXPECT_TRUE(QFile::exists(context.paths.nativePath(r.ImageFile()))) << builtIn.name;
    }
}

// Four starts: none at all, two (one built-in name, one user's), exactly three, and four (three
// built-in names, one with a changed RAM size and one with another's file, plus a user's copy).
// The generator uses each label as the instance name.
INSTANTIATE_TEST_SUITE_P(
    Starts, DisposalStart,
    ::testing::Values(DisposalCase{"none", {}, true},
                      DisposalCase{"two",
                                   {{"High Security", "OTHER.GTF", 64, true},
                                    {"My scrub", "ZBSCRUBM.GTF", 32, false}},
                                   true},
                      DisposalCase{"three",
                                   {{"Quick - Limited Security", "OTHER.GTF", 64, true},
                                    {"Medium Security", "ZBSCRUBM.GTF", 0, true},
                                    {"Quick copy", "ZBSCRUBL.GTF", 16, false}},
                                   false},
                      DisposalCase{"four",
                                   {{"Quick - Limited Security", "ZBSCRUBL.GTF", 0, true},
                                    {"Medium Security", "ZBSCRUBM.GTF", 0, true},
                                    {"High Security", "ZBSCRUBL.GTF", 128, true},
                                    {"Scrub copy", "ZBSCRUBH.GTF", 8, false}},
                                   true}),
    [](const auto& info) { return std::string(info.param.label); });

// The first activation makes "Deploy Center" as type 1 with the clone flag, the GetDIP.ZBI image
// and IMAGENAME as its first system parameter name.
TEST_F(BuiltInProfilesOverEngine, OneImageCreationProfileWhateverItsName) {
    activate();
    auto after = profilesByName();
    ASSERT_TRUE(after.count(QStringLiteral("Deploy Center")));
    const ProfileRecord& made = after.at(QStringLiteral("Deploy Center")).record;
    EXPECT_EQ(made.ProfileType(), 1);
    EXPECT_EQ(made.CreatesCloneImage(), 1);
    EXPECT_EQ(made.ImageFile(), pattern("PQID\\GetDIP.ZBI"));
    EXPECT_EQ(made.param(ParamArray::SystemParamNames, 0), QStringLiteral("IMAGENAME"));

    // Renamed by the user: a second activation of a new window makes none.
    const I32 handle = after.at(QStringLiteral("Deploy Center")).handle;
    // Copying the made record changes only the name, so the clone-making fields that identify an
    // image-creation profile stay the same.
    ProfileRecord renamed = made;
    renamed.setProfileName(QStringLiteral("My imager"));
    renamed.setRecordAction(3);
    I32 key = handle;
    // Stored under the existing handle, so the profile is renamed rather than duplicated.
    ASSERT_EQ(engine.PutFullProfileDetails(key, renamed, 0), 0);
    // A second activation over a new window must find the renamed profile by its type and clone
    // flag. If it looked by name it would make a second "Deploy Center".
    activate();
    after = profilesByName();
    int cloners = 0;
    for (const auto& [name, s] : after)
        if (s.record.ProfileType() == 1 && s.record.CreatesCloneImage() == 1) ++cloners;
    EXPECT_EQ(cloners, 1);
    EXPECT_FALSE(after.count(QStringLiteral("Deploy Center")));
}

// Deleting the built-in image-creation profile is refused with one exclamation message, and the
// profile count is unchanged.
TEST_F(BuiltInProfilesOverEngine, DeployCenterIsNotDeleted) {
    activate();
    const auto before = profilesByName();
    selectProfile(before.at(QStringLiteral("Deploy Center")).handle);
    services.prompter.expect(QStringLiteral("Can't delete this profile"),
                             QStringLiteral("You may not delete this built-in profile."),
                             Prompter::Ok);
    emit site->commandRequested(SiteCommand::ProfDelete);
    EXPECT_EQ(services.prompter.shown().size(), 1u);
    EXPECT_EQ(services.prompter.shown().at(0).icon, Prompter::Icon::Exclamation);
    EXPECT_EQ(profilesByName().size(), before.size());
}

// Builds a wizard folder IMGWIZ\W2K01 under the system base. It holds an image, a subfolder with a
// file, and a SHARED.CNT of 1. A sentinel file is also placed in a folder outside the site.
class WizardFolder : public BuiltInProfilesOverEngine {
protected:
    void SetUp() override {
        BuiltInProfilesOverEngine::SetUp();
        // folderText is the site text form that profiles hold; folder is the native path that the
        // file checks use.
        folderText = context.systemBase + QStringLiteral("IMGWIZ\\W2K01");
        imageText = folderText + QStringLiteral("\\setup.ZBI");
        folder = context.paths.nativePath(folderText);
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub")));
        write(folder + QStringLiteral("/setup.ZBI"), "x");
        write(folder + QStringLiteral("/sub/inner.txt"), "x");
        write(folder + QStringLiteral("/SHARED.CNT"), "1\r\n");
        // Outside the site: must survive whatever happens.
        outside = root.path() + QStringLiteral("/outside");
        QDir().mkpath(outside);
        sentinel = outside + QStringLiteral("/sentinel.txt");
        write(sentinel, "keep");
    }

    // An ASSERT in this void helper returns only from the helper, though the failure is still
    // recorded. WriteOnly truncates, so each call replaces the whole file.
    static void write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(bytes);
    }

    // reported: a message about the folder is expected after the question.
    void deleteSelected(I32 handle, bool reported = false) {
        selectProfile(handle);
        services.prompter.expect(
            QStringLiteral("Kestrane - Delete"),
            QStringLiteral("Are you sure you wish to delete the Profile?  If you do, all Systems "
                           "which are assigned to it will be deassigned."),
            Prompter::Yes);
        if (reported) services.prompter.answer(Prompter::Ok);
        emit site->commandRequested(SiteCommand::ProfDelete);
    }

    QString folderText, imageText, folder, outside, sentinel;
};

// The hook set by setBeforeShow runs when the copy's notebook is shown. It renames the copy and
// presses OK, so the copy is stored without any user input.
TEST_F(WizardFolder, CopyThenDeleteCountsTheFolderAndRemovesItWithTheLast) {
    const I32 original = addProfile(QStringLiteral("Wizard clone"), 1, imageText, 0, 0, 1);
    activate();
    selectProfile(original);
    int shown = 0;
    commands->setBeforeShow([&](KesProfile& notebook) {
        ++shown;
        notebook.findChild<QLineEdit*>(QStringLiteral("txtProf0Name"))
            ->setText(QStringLiteral("Wizard clone 2"));
        notebook.ok();
    });
    emit site->commandRequested(SiteCommand::ProfCopy);
    EXPECT_EQ(shown, 1);
    // Drops answers the copy did not use, so they cannot be taken by the delete questions below.
    services.prompter.clearPendingAnswers();
    auto all = profilesByName();
    ASSERT_TRUE(all.count(QStringLiteral("Wizard clone 2")));
    const I32 copy = all.at(QStringLiteral("Wizard clone 2")).handle;
    EXPECT_NE(copy, original);
    // The copy shares the original's folder, so the shared count goes from 1 to 2.
    EXPECT_EQ(readSharedCount(folder), 2);

    const auto before = services.prompter.shown().size();
    deleteSelected(copy);
    // Deleting one of two users only lowers the count to 1 and leaves the image in place.
    EXPECT_EQ(readSharedCount(folder), 1);
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/setup.ZBI")));
    EXPECT_FALSE(profilesByName().count(QStringLiteral("Wizard clone 2")));

    deleteSelected(original);
    // The last user removes the wizard folder, but not the IMGWIZ folder above it. Exactly the two
    // delete questions are shown, with no message about the folder.
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(
        QFileInfo::exists(context.paths.nativePath(context.systemBase + QStringLiteral("IMGWIZ"))));
    EXPECT_EQ(services.prompter.shown().size(), before + 2); // the two questions only
    EXPECT_TRUE(QFileInfo::exists(sentinel));
}

// Each bad count is tried in turn on the same folder, with a new profile and a new window each
// time. The folder must survive every attempt, so later rounds still find the image.
TEST_F(WizardFolder, ACountThatCannotBeReadKeepsTheFolderAndIsReported) {
    // Unreadable, negative, empty, and no file at all.
    const std::optional<QByteArray> counts[] = {QByteArray("abc"), QByteArray("-5"), QByteArray(),
                                                std::nullopt};
    int n = 0;
    for (const std::optional<QByteArray>& count : counts) {
        SCOPED_TRACE(count ? count->toStdString() : std::string("no file"));
        if (count)
            write(folder + QStringLiteral("/SHARED.CNT"), *count);
        else
            ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/SHARED.CNT")));
        const I32 handle = addProfile(QStringLiteral("Wizard %1").arg(++n), 1, imageText, 0, 0, 1);
        activate();
        const auto before = services.prompter.shown().size();
        deleteSelected(handle, true);
        ASSERT_EQ(services.prompter.shown().size(), before + 2);
        // The second message shown is the one about the count file.
        EXPECT_TRUE(services.prompter.shown().back().text.contains(QStringLiteral("SHARED.CNT")));
        EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/setup.ZBI")));
        EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/sub/inner.txt")));
    }
}

// A link inside the real folder points outside the site. IMGWIZ\LINKED is itself a link to that
// outside folder, which is given a count of 1, so following the link would make the outside folder
// look like a last user's folder.
TEST_F(WizardFolder, FoldersOutsideTheWizardFoldersAreNeverRemoved) {
    // A symbolic link inside the folder is removed, not followed.
    ASSERT_TRUE(QFile::link(outside, folder + QStringLiteral("/linked")));
    const QString imgwiz = context.systemBase + QStringLiteral("IMGWIZ\\");
    // A wizard folder that is a link to the outside.
    const QString linkedFolder = context.paths.nativePath(imgwiz + QStringLiteral("LINKED"));
    ASSERT_TRUE(QFile::link(outside, linkedFolder));
    write(outside + QStringLiteral("/SHARED.CNT"), "1");
    struct Case {
        const char* label;
        QString image;
    };
    // Images that escape IMGWIZ with "..", lie on an absolute drive path or another share, or go
    // through the linked wizard folder.
    const Case cases[] = {
        {"dot-dot", imgwiz + QStringLiteral("..\\setup.ZBI")},
        {"dot-dot below", imgwiz + QStringLiteral("..\\..\\x.ZBI")},
        {"absolute", QStringLiteral("C:\\a\\b\\c\\d\\e\\f.ZBI")},
        {"other share", QStringLiteral("\\\\SRV\\OTHER\\IMGWIZ\\W2K01\\setup.ZBI")},
        {"linked folder", imgwiz + QStringLiteral("LINKED\\setup.ZBI")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const I32 handle = addProfile(QStringLiteral("Crafted %1").arg(++n), 1, c.image, 0, 0, 1);
        activate();
        const auto before = services.prompter.shown().size();
        deleteSelected(handle, true);
        // Drops any answer the refusal did not use, so it cannot leak into the next case.
        services.prompter.clearPendingAnswers();
        EXPECT_EQ(services.prompter.shown().size(), before + 2) << "refusal reported";
        EXPECT_TRUE(QFileInfo::exists(sentinel));
        EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/setup.ZBI")));
        // The linked wizard folder is neither followed nor replaced, so it is still a link.
        EXPECT_TRUE(QFileInfo(linkedFolder).isSymLink());
    }
    // The real folder, last user gone: removed with its link, the link's target untouched.
    write(folder + QStringLiteral("/SHARED.CNT"), "1");
    const I32 last = addProfile(QStringLiteral("Wizard last"), 1, imageText, 0, 0, 1);
    activate();
    deleteSelected(last);
    // The real folder goes, together with the link inside it, but the sentinel and the outside
    // count file that the link pointed at remain.
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo::exists(sentinel));
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/SHARED.CNT")));
}

} // namespace
} // namespace kes
