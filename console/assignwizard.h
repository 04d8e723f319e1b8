#pragma once
// The System Assignment wizard seam. Assigning a system to a profile whose AssignWizardEnabled
// is 1 asks the administrator for the system parameters of that profile; the wizard itself is
// a panel of the profiles library (profiles/kesassignwizard.h), which the console cannot link,
// so the console holds it through this interface (ConsoleContext::assignWizard). No wizard
// installed means nothing is asked: the system keeps what the assignment gave it.

#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

namespace kes {

enum class AssignWizardOutcome {
    // The values were stored with the system (PutFullClientDetails).
    Accepted,
    // The administrator left the wizard: nothing was stored, and the caller puts the system
    // back where it was before this assignment.
    Abandoned,
    // A severe termination ran (context.ended is set): the caller changes nothing more.
    Ended,
};

class AssignWizard {
public:
    virtual ~AssignWizard() = default;
    // Runs the wizard for the system `systemKey`, already moved to the profile `profileKey`
    // (a profile handle). Shows the wizard modally and returns when it is closed.
    virtual AssignWizardOutcome run(std::int32_t systemKey, std::int32_t profileKey) = 0;

    // Parameter slots (0 to 23) whose values are given and not asked for: the wizard shows them
    // on their pages and stores them as they are (a donor's image name).
    using FixedValues = std::vector<std::pair<int, QString>>;
    // The same run with some values given. A wizard that cannot show given values asks for
    // every value as run() does; the caller stores the given values itself afterwards.
    virtual AssignWizardOutcome runWithFixed(std::int32_t systemKey, std::int32_t profileKey,
                                             const FixedValues& fixed) {
        (void)fixed;
        return run(systemKey, profileKey);
    }
};

} // namespace kes
