#pragma once
// The site window's profile commands of the notebook: Configure (menu, Enter and
// double-click on a profile row) opens the notebook on the selected profile; New checks the
// free space, asks how the profile is to be made, and then opens the notebook on a fresh
// record or runs the profile wizard and stores what it defined.

#include "console/context.h"
#include "profiles/freespace.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kes {

class KesProfile;
class KesSite;

namespace Location {
inline constexpr int WizardSave = 20234;
inline constexpr int WizardFailed = 20235;
inline constexpr int WizardOther = 20236;
inline constexpr int DeleteRead = 9613;
inline constexpr int DeleteSave = 20005;
} // namespace Location

inline constexpr const char* kBuiltByKestraneText =
    "This Profile was created by Kestrane and cannot be reconfigured.";
inline constexpr const char* kImageCreationProfile = "Deploy Center";

namespace DeleteText {
inline constexpr const char* Title = "Kestrane - Delete";
inline constexpr const char* Question =
    "Are you sure you wish to delete the Profile?  If you do, all Systems which are assigned "
    "to it will be deassigned.";
inline constexpr const char* BuiltInTitle = "Can't delete this profile";
inline constexpr const char* BuiltIn = "You may not delete this built-in profile.";
} // namespace DeleteText

// Removes a wizard-made profile's folder and everything below it, when the ImageFile's folder
// is one of the site's wizard profile folders (systemBase IMGWIZ\<folder>) and resolves
// inside it: no "." or "..", no symbolic link on the way. Symbolic links inside are removed,
// never followed. Empty when done; otherwise the message saying why nothing (or not all) was
// removed.
QString removeWizardFolder(const ConsoleContext& context, const QString& folder);
// The message refusing such a folder; empty when it may be removed (or does not exist).
QString wizardFolderRefusal(const ConsoleContext& context, const QString& folder);

class ProfileCommands : public QObject {
public:
    ProfileCommands(ConsoleContext& context, KesSite& site, QObject* parent = nullptr);

    // Free-space reading (the real volumes unless a test replaces it).
    void setFreeSpace(std::unique_ptr<FreeSpaceProbe> probe) { m_freeSpace = std::move(probe); }
    // Called with the notebook just before it is shown (tests drive it from here).
    void setBeforeShow(std::function<void(KesProfile&)> hook) { m_beforeShow = std::move(hook); }
    // Shows the choice panel; true for OK (tests replace it).
    void setChoice(std::function<bool()> choice) { m_choice = std::move(choice); }

    // The handle of the profile row selected in the profile tree.
    std::optional<std::int32_t> selectedProfile() const;

    void configure();
    void newProfile();
    // Opens the notebook on a copy of the selected profile, to be saved as a new one.
    void copy();
    // Deletes the selected profile (and its wizard folder when it was the folder's last).
    void remove();

private:
    // Shows the notebook modally; true when it closed after a save.
    bool show(KesProfile& notebook);
    bool chooseWithPanel();

    ConsoleContext& m_context;
    KesSite& m_site;
    std::unique_ptr<FreeSpaceProbe> m_freeSpace;
    std::function<void(KesProfile&)> m_beforeShow;
    std::function<bool()> m_choice;
};

// Joins Configure, New, Copy and Delete to the site window, and the built-in profiles to
// its first activation; the commands object is owned by the site.
ProfileCommands* installProfileNotebook(ConsoleContext& context, KesSite& site);

} // namespace kes
