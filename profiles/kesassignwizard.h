#pragma once
// KesAssignWizard, the System Assignment wizard: when a system is assigned to a profile whose
// AssignWizardEnabled is 1, it asks for the value of each system parameter the profile names
// (an introduction, one page per parameter, a summary) and stores the values with the system.
// Leaving it abandons that system's assignment; the caller puts the system back.

#include "console/assignwizard.h"
#include "console/context.h"
#include "profiles/assignwizardrules.h"

#include <QDialog>

#include <cstdint>
#include <memory>
#include <vector>

namespace Ui {
class KesAssignWizard;
}

namespace kes {

// Location codes of the wizard's severe terminations.
namespace AssignWizardLocation {
inline constexpr int ReadProfile = 20240;
inline constexpr int ReadSystem = 20241;
inline constexpr int StoreSystem = 20242;
} // namespace AssignWizardLocation

class KesAssignWizard : public QDialog {
public:
    KesAssignWizard(ConsoleContext& context, QWidget* parent = nullptr);
    ~KesAssignWizard() override;

    // Reads the profile and the system's name and shows the introduction. A failure runs the
    // severe termination and returns false (outcome Ended).
    bool load(std::int32_t systemKey, std::int32_t profileKey);

    // 0 the introduction, 1 to pageCount() the parameter pages, pageCount() + 1 the summary.
    int step() const { return m_step; }
    int pageCount() const { return int(m_pages.size()); }
    const std::vector<AssignParameter>& pages() const { return m_pages; }
    const AssignedValues& values() const { return m_values; }
    AssignWizardOutcome outcome() const { return m_outcome; }

    // Gives the value of a parameter slot: its page shows it and it cannot be changed there.
    void fixValue(int slot, const QString& value);

    void next(); // Next, or Finish on the summary
    void back();
    void reject() override; // Cancel, Escape and the close box: the abandon question

private:
    void showStep(int step);
    bool keepValue(); // the entry of a parameter page into the values; false when refused
    void finish();
    void end(AssignWizardOutcome outcome);

    ConsoleContext& m_context;
    std::unique_ptr<Ui::KesAssignWizard> ui;
    std::int32_t m_systemKey = 0;
    std::vector<AssignParameter> m_pages;
    AssignedValues m_values;
    std::array<bool, SystemRecord::ParameterCount> m_fixed{};
    int m_step = 0;
    AssignWizardOutcome m_outcome = AssignWizardOutcome::Abandoned;
};

// The wizard as the console holds it: each run shows a new KesAssignWizard over `parent`.
std::unique_ptr<AssignWizard> makeAssignWizard(ConsoleContext& context, QWidget* parent);

} // namespace kes
