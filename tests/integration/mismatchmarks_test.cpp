// The warning colour of systems assigned to a profile they do not suit, over the built-in
// engine: it is right when the site window opens on a site saved earlier, and it follows the
// profile when its requirements are changed in the profile notebook.
#include "console/kessite.h"
#include "console/sitetreemodel.h"
#include "console/startup.h"
#include "engine/tables.h"
#include "profiles/kesprofile.h"
#include "profiles/profilecommands.h"
#include "realsite.h"

#include "support/gui/treerows.h"
#include <QDir>
#include <QFile>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

namespace kes {
namespace {

using I32 = std::int32_t;

class MismatchMarks : public ::testing::Test, protected RealSite {
protected:
    void SetUp() override {
        ASSERT_TRUE(open());
        context.paths = PathMap(engine.folders().serversRoot());
        // A clone profile whose files exist, so that its notebook saves without a question.
        const QString image = context.systemBase + QStringLiteral("IMAGES\\Lab.ZBI");
        const QString path = context.paths.nativePath(image);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.close();
        ProfileRecord p;
        ASSERT_EQ(engine.GetFullProfileDetails(profile, p, ProfileMode::New), 0);
        p.setProfileName(QStringLiteral("Lab clone"));
        p.setProfileType(ProfileType::OsClone);
        p.setImageFile(image);
        p.setDosImageFile(QStringLiteral("DOSBOOT.SYS"));
        p.setMinRamMB(256);
        ASSERT_EQ(engine.PutFullProfileDetails(profile, p, 0), 0);
        ASSERT_TRUE(loadProfileList(context));
        small = assignedSystem(QStringLiteral("SMALL"), QStringLiteral("00A0C9000001"), 128);
        large = assignedSystem(QStringLiteral("LARGE"), QStringLiteral("00A0C9000002"), 512);
    }

    // A system with this much memory, assigned to the profile the way the engine keeps it.
    I32 assignedSystem(const QString& name, const QString& address, std::int16_t ram) {
        SystemRecord r;
        SystemDiffRecord d;
        I32 key = 0;
        std::uint8_t mode = ClientMode::New;
        EXPECT_EQ(engine.GetFullClientDetails(key, r, mode, d), 0);
        r.setName(name);
        r.setAddress(address);
        r.setRamSize(ram);
        EXPECT_EQ(engine.PutFullClientDetails(key, r, d), 0);
        I32 k = key;
        I32 target = profile;
        EXPECT_EQ(engine.MoveClient(k, target), 0);
        return key;
    }

    void openSite() {
        site = std::make_unique<KesSite>(context);
        site->activateFirstTime();
        ASSERT_FALSE(context.ended);
    }

    // Which of the profile's systems are shown in the warning colour.
    std::map<I32, bool> marks() const {
        std::map<I32, bool> shown;
        for (TreeRowIterator it(siteTree(site, "treSiteProfile")); *it; ++it)
            if ((*it)->data(0, kRowLevelRole).toInt() == 2)
                shown[(*it)->data(0, kRowKeyRole).toInt()] =
                    (*it)->foreground(0).color() == kWarningColour;
        return shown;
    }

    // Opens the profile in its notebook from the site window, types the minimum memory and
    // presses OK.
    void setMinimumMemoryInTheNotebook(const QString& typed) {
        for (TreeRowIterator it(siteTree(site, "treSiteProfile")); *it; ++it)
            (*it)->setSelected((*it)->data(0, kRowLevelRole).toInt() == 1 &&
                               (*it)->data(0, kRowKeyRole).toInt() == profile);
        ProfileCommands commands(context, *site);
        ASSERT_EQ(commands.selectedProfile(), std::optional<I32>(profile));
        bool shown = false;
        commands.setBeforeShow([&](KesProfile& notebook) {
            shown = true;
            auto* ram = notebook.findChild<QLineEdit*>(QStringLiteral("txtProf1RAM"));
            ram->setText(typed);
            notebook.ok();
            EXPECT_TRUE(notebook.closed());
        });
        commands.configure();
        EXPECT_TRUE(shown);
    }

    I32 profile = 0;
    I32 small = 0, large = 0;
    std::unique_ptr<KesSite> site;
};

TEST_F(MismatchMarks, ASystemThatDoesNotSuitItsProfileIsMarkedWhenTheSiteWindowOpens) {
    openSite();
    EXPECT_EQ(marks(), (std::map<I32, bool>{{small, true}, {large, false}}));
}

TEST_F(MismatchMarks, TheMarksFollowTheMinimumMemoryChangedInTheProfileNotebook) {
    openSite();
    setMinimumMemoryInTheNotebook(QStringLiteral("1024"));
    EXPECT_EQ(marks(), (std::map<I32, bool>{{small, true}, {large, true}}));
    setMinimumMemoryInTheNotebook(QStringLiteral("64"));
    EXPECT_EQ(marks(), (std::map<I32, bool>{{small, false}, {large, false}}));
    setMinimumMemoryInTheNotebook(QStringLiteral("512"));
    EXPECT_EQ(marks(), (std::map<I32, bool>{{small, true}, {large, false}}));
}

} // namespace
} // namespace kes
