#pragma once
// The rows of the site window's three trees, built from the engine without any widget: system
// labels by display mode, the four profile categories with their profiles and assigned
// systems, the two sorts, and the enable rules of the system commands.

#include "console/context.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace kes {

// Which field labels a system row (SiteLabelMode).
enum class LabelMode : int {
    Name = 0,
    Address = 1,
    SerialNumber = 2,
    Contact = 3,
    Location = 4,
    Comments = 5
};
inline constexpr int kLabelModeCount = 6;
// A stored mode outside 0..5 reads as Name.
LabelMode labelModeFromSetting(int value);

// The label of a system row: the field of the display mode, cut at its first NUL; "(" + the
// name + ")" when the field is empty; only what precedes the first carriage return,
// followed by "...", when there is one.
QString systemLabel(Engine& engine, LabelMode mode, std::int32_t systemKey);

// Row images.
enum class RowImage { None, System, SystemInNetworkBoot };

struct SiteRow {
    QString label;
    std::int32_t key = 0;
    int level = 0;
    RowImage image = RowImage::None;
    std::vector<SiteRow> children;
};

// The systems the engine lists under a profile key (-1 unassigned, -2 search result), as
// rows of the given level; nullopt when the engine fails, after the reporter has shown the
// failing status.
std::optional<std::vector<SiteRow>> systemRows(Engine& engine, ErrorReporter& reporter,
                                               LabelMode mode, std::int32_t profileKey, int level);

// The four category rows in their fixed order, each with its profiles (list order) and each
// profile with its systems; nullopt when the engine fails (the status has been reported).
std::optional<std::vector<SiteRow>> profileRows(Engine& engine, ErrorReporter& reporter,
                                                LabelMode mode, const ProfileList& profiles);

// The assigned systems of profile rows (as profileRows makes them) that do not suit their
// profile: those the engine answers incompatible (12) for. The answer is asked for every
// assigned system each time, as a profile's requirements and a system's hardware may both
// have changed since the last look. A system the engine gives no answer for keeps the mark it
// had (it is in before). Nothing is shown: this only decides the warning colour.
std::unordered_set<std::int32_t> unsuitableSystems(Engine& engine,
                                                   const std::vector<SiteRow>& categories,
                                                   const std::unordered_set<std::int32_t>& before);

// The order of the sorts: whether label a goes before label b (letters compared without case).
bool labelBefore(const QString& a, const QString& b, bool ascending);
// Systems rows by label, ascending or descending.
void sortSystemRows(std::vector<SiteRow>& rows, bool ascending);
// The profiles under "OS Clone Profiles" and "OS Install Profiles" by label, then the systems
// under every profile but the built-in disposal profiles and "Deploy Center".
void sortProfileRows(std::vector<SiteRow>& categories, bool ascending);
// Profiles whose systems keep their order in a sort.
bool keepsSystemOrder(const QString& profileName);

// The enabled state of the system commands for a system selection (0, 1, 2).
struct SystemCommandState {
    bool config = false;
    bool copy = false;
    bool remove = false;
    bool mismatch = false;
};
SystemCommandState systemCommandState(int systemSelection);

// The profile commands, by the profile tree's selection kind.
struct ProfileCommandState {
    bool config = false;
    bool copy = false;
    bool remove = false;
    bool deassign = false;
    bool mismatch = false; // assigned systems selected, one or several
};
ProfileCommandState profileCommandState(int profileSelection, int assignedSystemsSelected);

// The tree the user last worked in.
enum class SiteTree { None, Systems, Profiles, Search };

// Show Mismatch works on the selected assigned systems of the profile tree or, when that tree
// has nothing selected, on the selected rows of the search tree; unassigned systems have no
// mismatches, so it is off while the systems tree is the one in use.
bool mismatchEnabled(SiteTree active, int profileSelection, int assignedSystemsSelected,
                     int searchSelection);

// Assign: systems chosen in the unassigned tree and something in the profile tree.
bool assignEnabled(int systemsSelection, int profileSelection);

// 0, 1 or 2 from a number of selected rows.
int selectionState(int selectedRows);

} // namespace kes
