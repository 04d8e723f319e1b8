/*
 * Sets up a console context for profile-notebook tests and scripts the engine's load and save
 * calls. The context gets a shares root under the fixture's temporary folder, a system base and
 * server name, and paired lists of network and video hardware codes with their descriptions.
 * Loading hands out `stored` for any non-zero handle and returns `loadStatus`. Saving captures
 * each successful call in `saved` and returns `saveStatus`. Tests set those members before acting
 * and read `modes` and `saved` afterwards. The valid-profile helpers create the files their
 * records name, so that only a test's own change can make a save check fail.
 */
#pragma once
// A profile notebook over the scripted engine: a site folder under a shares root of its own
// (\\SRV\KST\ is the system base), a stored profile the engine hands out, and every record
// the notebook saves.

#include "console/context.h"
#include "profiles/kesprofile.h"
#include "support/gui/consolefixture.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kes::test {

// One captured save call, holding the handle as it arrived (0 for a new profile), the record sent
// and the reprepare flag.
struct SavedProfile {
    std::int32_t handle = 0;
    ProfileRecord record;
    std::uint8_t reprepare = 0;
};

class ProfileFixture : public ::testing::Test {
protected:
    ProfileFixture() {
        ConsoleContext& c = *fx.context;
        // The path map must come first: native() and every mkpath below rely on it to turn
        // \\SRV\... texts into folders under the temporary root.
        c.paths = PathMap(fx.root.filePath(QStringLiteral("shares")));
        // Creates the system base's LOGIN folder in the fake share tree before any notebook is
        // opened.
        QDir().mkpath(native(QStringLiteral("\\\\SRV\\KST\\LOGIN")));
        c.systemBase = QStringLiteral("\\\\SRV\\KST\\");
        c.settings.setServerName(QStringLiteral("\\\\SRV"));
        // Codes and descriptions are parallel lists: entry i of one belongs to entry i of the
        // other.
        c.codes.networkCodes = {QStringLiteral("8086-100E"), QStringLiteral("10EC-8139")};
        c.codes.networkDescriptions = {QStringLiteral("Intel PRO/1000"),
                                       QStringLiteral("Realtek 8139")};
        // One video code only; WritesThePanelIntoTheRecord expects video combo index 1 to yield
        // it.
        c.codes.videoCodes = {QStringLiteral("1002-5159")};
        c.codes.videoDescriptions = {QStringLiteral("ATI Rage")};
        // Each load records the mode it was asked for. Handle 0 yields an empty record, and any
        // other handle gets a copy of `stored`, so `stored` must be set before loading.
        fx.engine.on.GetFullProfileDetails = [this](std::int32_t& handle, ProfileRecord& record,
                                                    std::uint8_t& mode) {
            modes.push_back(mode);
            record = handle == 0 ? ProfileRecord() : stored;
            return loadStatus;
        };
        // A save is captured only when saveStatus is 0. A failed save records nothing and leaves
        // the handle as it came.
        fx.engine.on.PutFullProfileDetails = [this](std::int32_t& handle, ProfileRecord& record,
                                                    std::uint8_t& reprepare) {
            // The capture happens before the handle is replaced, so a new profile's SavedProfile
            // shows handle 0, not 77.
            if (saveStatus == 0) saved.push_back({handle, record, reprepare});
            // Gives a newly created profile (handle 0) a handle of its own, as the engine would
            // after inserting it.
            if (saveStatus == 0 && handle == 0) handle = 77;
            return saveStatus;
        };
    }

    ConsoleContext& context() { return *fx.context; }
    ScriptedPrompter& prompter() { return fx.services.prompter; }
    QString native(const QString& text) const { return fx.context->paths.nativePath(text); }

    // Makes a file (and its folders) for a path text.
    void makeFile(const QString& text, const QByteArray& bytes = "x") {
        // The path text is mapped first, so its folders are made under the shares root and not at
        // a literal UNC path.
        const QString path = native(text);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // ASSERT_TRUE in a void helper only returns from makeFile: the calling test goes on and
        // reports the failure with the mapped path.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(bytes);
    }

    // A clone profile whose files all exist.
    ProfileRecord validClone() {
        // Profile type 1 is the clone type in these tests; the DOS image is a bare file name and
        // is not created.
        ProfileRecord r;
        r.setProfileType(1);
        r.setProfileName(QStringLiteral("Office clone"));
        r.setImageFile(QStringLiteral("\\\\SRV\\KST\\IMAGES\\Office.ZBI"));
        r.setDosImageFile(QStringLiteral("DOSBOOT.SYS"));
        // Only the final image is created, so a test can break the clone by pointing ImageFile
        // elsewhere.
        makeFile(r.ImageFile());
        return r;
    }

    // An install profile whose files and share all exist.
    ProfileRecord validInstall() {
        ProfileRecord r;
        // Profile type 5 is the unattended install type; the answer file, customization image and
        // distribution share are all created.
        r.setProfileType(5);
        r.setProfileName(QStringLiteral("W2K install"));
        r.setImageFile(QStringLiteral("\\\\SRV\\KST\\CUSTOM\\setup.ZBI"));
        r.setAnswerFile(QStringLiteral("\\\\SRV\\KST\\ANSWER\\unattend.txt"));
        r.setDistSharePoint(QStringLiteral("\\\\SRV\\DIST\\W2K"));
        r.setDosImageFile(QStringLiteral("DOSBOOT.SYS"));
        makeFile(r.ImageFile());
        makeFile(r.AnswerFile());
        QDir().mkpath(native(r.DistSharePoint()));
        return r;
    }

    std::unique_ptr<KesProfile> open(const ProfileRecord& record,
                                     std::uint8_t mode = ProfileMode::Configure) {
        // The record is stored before the notebook exists, because loadExisting triggers the load
        // callback that copies it out.
        stored = record;
        auto notebook = std::make_unique<KesProfile>(context());
        // Loads with handle 5, which is why saves of existing profiles report handle 5. EXPECT
        // rather than ASSERT lets the helper still return the notebook.
        EXPECT_EQ(notebook->loadExisting(5, mode), KesProfile::Load::Editable);
        return notebook;
    }

    ConsoleFixture fx;
    ProfileRecord stored;
    // Status the scripted load returns.
    std::int32_t loadStatus = 0;
    // Status the scripted save returns; 16 is the duplicate-name refusal in these tests, and other
    // non-zero values are general failures.
    std::int32_t saveStatus = 0;
    // Every mode passed to a load, in call order.
    std::vector<std::uint8_t> modes;
    // Successful saves only, in call order.
    std::vector<SavedProfile> saved;
};

} // namespace kes::test
