/*
 * Makes sure the built-in profiles exist by reading the console's profile list, then resetting or
 * creating the disposal profiles and creating the image-creation profile. Disposal profiles are
 * matched by type 6 and exact name. An existing one is rewritten under its own handle from a fresh
 * record. A missing one is made through a profile notebook that is never shown, so it is saved the
 * same way a user's save is. Engine and notebook failures end in severeTermination with a location
 * code, unless the program is already ending. Both ensure paths finish by reloading the profile
 * list, so the list and its handles match the database.
 */
#include "profiles/builtinprofiles.h"

#include "console/assignment.h"
#include "console/saving.h"
#include "console/startup.h"
#include "console/termination.h"
#include "platform/enginestring.h"
#include "profiles/kesprofile.h"
#include "profiles/profilecommands.h"

#include <QCheckBox>
#include <QLineEdit>

#include <optional>

namespace kes {

namespace {

// The handle of the disposal profile of the list with exactly this name.
std::optional<std::int32_t> disposalHandle(const ConsoleContext& context, const QString& name) {
    // The skeletons and handles arrays are read at the same index i.
    for (int i = 0; i < context.profiles.count(); ++i) {
        const ProfileSkeleton& skeleton = context.profiles.skeletons[i];
        // Only trailing spaces are trimmed before the exact comparison, so a renamed or
        // differently cased profile is not treated as built-in.
        if (skeleton.ProfileType() == 6 && trimRightSpaces(skeleton.ProfileName()) == name)
            return context.profiles.handles[i];
    }
    // nullopt sends ensureDisposalProfiles to createDisposal instead of resetDisposal.
    return std::nullopt;
}

// A built-in disposal profile's values on a fresh record.
bool builtInDisposalRecord(ConsoleContext& context, const DisposalProfile& profile,
                           ProfileRecord& record) {
    // Handle 0 with ProfileMode::New makes the engine fill a new record's defaults; that handle is
    // not used again, and only the record's values are kept.
    std::int32_t fresh = 0;
    record = ProfileRecord();
    if (context.reporter.report(
            context.engine.GetFullProfileDetails(fresh, record, ProfileMode::New)) != 0)
        return false;
    record.setProfileName(ToEngineString(QString::fromLatin1(profile.name)));
    record.setProfileType(6);
    record.setAssignWizardEnabled(0);
    record.setOsCode(0);
    // For example, systemBase + "ZBSCRUBM.GTF" for the medium profile.
    record.setImageFile(
        ToEngineString(context.systemBase + QString::fromLatin1(profile.patternFile)));
    return true;
}

void disposalSaveFailed(ConsoleContext& context) {
    severeTermination(context, Location::DisposalSave, saveFailedText());
}

// Makes a missing built-in disposal profile with the notebook's save, panel not shown.
bool createDisposal(ConsoleContext& context, const DisposalProfile& profile) {
    KesProfile notebook(context);
    if (notebook.loadNew() != KesProfile::Load::Editable) {
        // When the program is already ending, its termination has been shown, so no second message
        // follows.
        if (!context.ended) disposalSaveFailed(context);
        return false;
    }
    notebook.record().setProfileType(6);
    // The widgets are found by object name; if any is missing, the save is treated as failed
    // rather than saving partial values.
    auto* name = notebook.findChild<QLineEdit*>(QStringLiteral("txtProf0Name"));
    auto* assist = notebook.findChild<QCheckBox*>(QStringLiteral("chkProf0AssignAssistEnable"));
    auto* pattern = notebook.findChild<QLineEdit*>(QStringLiteral("txtProf2Final"));
    if (!name || !assist || !pattern) {
        disposalSaveFailed(context);
        return false;
    }
    name->setText(QString::fromLatin1(profile.name));
    assist->setChecked(false);
    pattern->setText(context.systemBase + QString::fromLatin1(profile.patternFile));
    notebook.setNewProfile(true);
    if (!notebook.save()) {
        if (!context.ended) disposalSaveFailed(context);
        return false;
    }
    return true;
}

// Gives an existing built-in disposal profile its built-in values under its own handle, so
// the systems assigned to it stay assigned.
bool resetDisposal(ConsoleContext& context, const DisposalProfile& profile, std::int32_t handle) {
    ProfileRecord record;
    if (!builtInDisposalRecord(context, profile, record)) {
        if (!context.ended) disposalSaveFailed(context);
        return false;
    }
    record.setRecordAction(3);
    // The record goes back under the existing handle, so the handle stays the same and the systems
    // assigned to it stay assigned.
    std::int32_t key = handle;
    if (context.reporter.report(context.engine.PutFullProfileDetails(key, record, 0)) != 0) {
        disposalSaveFailed(context);
        return false;
    }
    // Only marks the databases changed; ensureDisposalProfiles saves them after every profile is
    // done.
    context.databasesChanged = true;
    return true;
}

} // namespace

bool ensureDisposalProfiles(ConsoleContext& context) {
    if (context.ended) return false;
    int disposal = 0;
    for (int i = 0; i < context.profiles.count(); ++i)
        if (context.profiles.skeletons[i].ProfileType() == 6) ++disposal;
    // Only the count is checked. Two built-ins plus one user copy make three, so nothing is done.
    // Two built-ins plus two copies make four, so each built-in is reset or made again.
    if (disposal == 3) return true;
    for (const DisposalProfile& profile : kDisposalProfiles) {
        const auto handle = disposalHandle(context, QString::fromLatin1(profile.name));
        const bool done =
            handle ? resetDisposal(context, profile, *handle) : createDisposal(context, profile);
        // The first failure stops the loop; profiles already reset or made stay as they are, and
        // this call does not save the databases.
        if (!done) return false;
    }
    if (!saveDatabases(context)) return false;
    return loadProfileList(context);
}

bool ensureImageCreationProfile(ConsoleContext& context) {
    // The list is reloaded first, so the check below sees any disposal changes just made.
    if (context.ended || !loadProfileList(context)) return false;
    for (int i = 0; i < context.profiles.count(); ++i) {
        const ProfileSkeleton& skeleton = context.profiles.skeletons[i];
        // Any type-1 profile that creates clone images counts, whatever its name.
        if (skeleton.ProfileType() == 1 && skeleton.CreatesCloneImage() == 1) return true;
    }
    ProfileRecord record;
    std::int32_t handle = 0;
    const std::int32_t fresh = context.reporter.report(
        context.engine.GetFullProfileDetails(handle, record, ProfileMode::New));
    if (fresh != 0) {
        severeTermination(context, Location::ImageCreationSave, saveFailedText());
        return false;
    }
    // The server name is trimmed at both ends and then cut to each field's length; a 40-character
    // name is stored whole in the long path and as its first 32 characters in the short one.
    const QString server = trimRightSpaces(context.settings.ServerName()).trimmed();
    record.setProfileName(ToEngineString(QString::fromLatin1(kImageCreationProfile)));
    record.setProfileType(1);
    record.setCreatesCloneImage(1);
    record.setImageFile(ToEngineString(context.systemBase + QStringLiteral("PQID\\GetDIP.ZBI")));
    record.setDescription(ToEngineString(QString::fromLatin1(kImageCreationDescription)));
    record.setDistSharePoint(ToEngineString(context.systemBase));
    record.setServerPath(ToEngineString(server.left(96)));
    record.setServerPathShort(ToEngineString(server.left(32)));
    // Slot 0 of the system parameter names is set, so the assign wizard would show one page for
    // this profile.
    record.setParam(ParamArray::SystemParamNames, 0, QStringLiteral("IMAGENAME"));
    // Each listed text setter is called through a member pointer with an empty string.
    for (auto set : {&ProfileRecord::setRequiredAdapter, &ProfileRecord::setRequiredVideo,
                     &ProfileRecord::setPreloadImageFile, &ProfileRecord::setAnswerFile,
                     &ProfileRecord::setAppInstallFile, &ProfileRecord::setReserved14,
                     &ProfileRecord::setDosImageFile})
        (record.*set)(QString());
    record.setMinRamMB(0);
    record.setMinDiskMB(0);
    record.setOsCode(0);
    record.setPreloadEnabled(0);
    record.setNeedsPersonalisation(0);
    record.setRaidRequired(0);
    record.setAssignWizardEnabled(0);
    record.setPowerRestoreBackup(0);
    record.setReserved38(0);
    record.setWizardCreated(0);
    record.setRecordAction(4);
    // The handle is cleared again before the put, because the get above may have changed it.
    handle = 0;
    const std::int32_t status =
        context.reporter.report(context.engine.PutFullProfileDetails(handle, record, 1));
    // An existing profile with this name that does not create clone images gets past the check
    // above and is reported here with its own message.
    if (status == EngineCode::DuplicateProfileName) {
        severeTermination(context, Location::ImageCreationSave,
                          QString::fromLatin1(kProfileNotUniqueText));
        return false;
    }
    if (status != 0) {
        severeTermination(context, Location::ImageCreationSave, saveFailedText());
        return false;
    }
    // Marks the databases changed; this function does not save them.
    context.databasesChanged = true;
    return loadProfileList(context);
}

bool ensureBuiltInProfiles(ConsoleContext& context) {
    // The short-circuit runs the image-creation step only when the disposal step succeeded.
    return ensureDisposalProfiles(context) && ensureImageCreationProfile(context);
}

} // namespace kes
