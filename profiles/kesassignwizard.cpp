/*
 * A dialog that collects one system's values for a profile's system parameters. Step 0 is the
 * introduction, steps 1 to pageCount show one parameter page each, and step pageCount+1 is the
 * summary; its Finish writes the values into the system record. load must run before anything
 * else: it reads the profile and the system name, builds the pages and clears all values. Values
 * are kept by slot, not by page. fixValue locks a slot to a value the caller gives.
 * DialogAssignWizard runs the dialog behind the AssignWizard interface and reports an
 * AssignWizardOutcome.
 */
#include "profiles/kesassignwizard.h"

#include "console/assignment.h"
#include "console/keyfilters.h"
#include "console/termination.h"
#include "engine/tables.h"
#include "ui_kesassignwizard.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidgetItem>

namespace kes {

namespace {

// Keeps the text before the first NUL and trims it; "PC01\0xx " becomes "PC01".
QString cut(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(0));
    return (nul < 0 ? text : text.left(nul)).trimmed();
}

} // namespace

KesAssignWizard::KesAssignWizard(ConsoleContext& context, QWidget* parent)
    : QDialog(parent), m_context(context), ui(std::make_unique<Ui::KesAssignWizard>()) {
    ui->setupUi(this);
    ui->lblAswz0Intro->setText(AssignWizardText::intro());
    ui->lblAswz2Title->setText(AssignWizardText::summaryTitle());
    ui->lblAswz2Summary->setText(AssignWizardText::summary());
    // The key filter limits typing in the value field; keepValue checks the whole text again.
    installKeyFilter(ui->txtAswz1CustomValue,
                     fieldKeys(FirstLetterDigitOrExtra, parameterValueExtras(), false));
    connect(ui->cmdAswzNextFinish, &QPushButton::clicked, this, &KesAssignWizard::next);
    connect(ui->cmdAswzBack, &QPushButton::clicked, this, &KesAssignWizard::back);
    connect(ui->cmdAswzCancel, &QPushButton::clicked, this, &KesAssignWizard::reject);
    connect(ui->cmdAswzHelp, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("assignwizard"));
    });
}

KesAssignWizard::~KesAssignWizard() = default;

bool KesAssignWizard::load(std::int32_t systemKey, std::int32_t profileKey) {
    m_systemKey = systemKey;
    ProfileRecord profile;
    // Copies are passed because the engine calls take their key by reference.
    std::int32_t handle = profileKey;
    if (m_context.reporter.report(m_context.engine.GetFullProfileDetails(
            handle, profile, ProfileMode::Read)) != EngineCode::Ok) {
        severeTermination(m_context, AssignWizardLocation::ReadProfile, databaseDamagedText());
        // The Ended outcome makes runWithFixed return without opening the dialog.
        m_outcome = AssignWizardOutcome::Ended;
        return false;
    }
    QString name;
    std::int32_t key = systemKey;
    if (m_context.reporter.report(m_context.engine.GetClientName(key, name)) != EngineCode::Ok) {
        severeTermination(m_context, AssignWizardLocation::ReadSystem, databaseDamagedText());
        m_outcome = AssignWizardOutcome::Ended;
        return false;
    }
    name = cut(name);
    setWindowTitle(AssignWizardText::title(name));
    ui->lblAswz0System->setText(name);
    ui->lblAswz0Profile->setText(cut(profile.ProfileName()));
    m_pages = assignPages(profile);
    // Values and locks are cleared here, so any fixValue calls must come after load.
    m_values.fill(QString());
    m_fixed.fill(false);
    showStep(0);
    return true;
}

void KesAssignWizard::fixValue(int slot, const QString& value) {
    // Slots outside 0 to ParameterCount-1 are ignored.
    if (slot < 0 || slot >= int(m_values.size())) return;
    m_values[std::size_t(slot)] = value;
    m_fixed[std::size_t(slot)] = true;
    // The current step is shown again, so a page already on screen shows the new value and becomes
    // locked.
    showStep(m_step);
}

// With three pages, step 0 is the introduction, steps 1 to 3 are parameter pages and step 4 is the
// summary.
void KesAssignWizard::showStep(int step) {
    m_step = step;
    const int count = pageCount();
    if (step == 0) {
        ui->tabAswz->setCurrentWidget(ui->pageAswz0);
    } else if (step <= count) {
        const AssignParameter& p = m_pages[std::size_t(step - 1)];
        ui->lblAswz1Title->setText(AssignWizardText::parameterTitle(p.slot + 1));
        ui->lblAswz1Name->setText(p.name);
        ui->lblAswz1Description->setText(p.description.isEmpty() ? AssignWizardText::noDescription()
                                                                 : p.description);
        ui->lblAswz1Default->setText(p.hasDefault() ? p.defaultValue
                                                    : AssignWizardText::noDefault());
        ui->lblAswz1Instructions->setText(instructionsFor(p));
        ui->txtAswz1CustomValue->setText(m_values[std::size_t(p.slot)]);
        // The field is editable only on a named, unlocked page; an unnamed page also disables the
        // assigned-value frame.
        const bool editable = p.named() && !m_fixed[std::size_t(p.slot)];
        ui->txtAswz1CustomValue->setEnabled(editable);
        ui->frmAswz1Assigned->setEnabled(p.named());
        ui->tabAswz->setCurrentWidget(ui->pageAswz1);
        if (editable) ui->txtAswz1CustomValue->setFocus();
    } else {
        ui->lstAswz2Summary->clear();
        for (const AssignParameter& p : m_pages) {
            // The summary lists only named parameters, showing each value trimmed.
            if (!p.named()) continue;
            auto* row = new QTreeWidgetItem(ui->lstAswz2Summary);
            row->setText(0, QString::number(p.slot + 1));
            row->setText(1, p.name);
            row->setText(2, m_values[std::size_t(p.slot)].trimmed());
            row->setText(3, p.defaultValue);
        }
        for (int column = 0; column < ui->lstAswz2Summary->columnCount(); ++column)
            ui->lstAswz2Summary->resizeColumnToContents(column);
        ui->tabAswz->setCurrentWidget(ui->pageAswz2);
    }
    ui->cmdAswzBack->setEnabled(step > 0);
    ui->cmdAswzNextFinish->setText(step > count ? QStringLiteral("&Finish")
                                                : QStringLiteral("&Next >"));
}

bool KesAssignWizard::keepValue() {
    // The introduction, the summary, unnamed pages and locked pages have nothing to check.
    if (m_step < 1 || m_step > pageCount()) return true;
    const AssignParameter& p = m_pages[std::size_t(m_step - 1)];
    if (!p.named() || m_fixed[std::size_t(p.slot)]) return true;
    // Pasting and dropping pass by the key filter: the whole text is checked here.
    const QString text = ui->txtAswz1CustomValue->text();
    const std::optional<QString> accepted =
        FieldTextFiltered(text, FirstLetterDigitOrExtra, parameterValueExtras(), false);
    if (!accepted) {
        m_context.services.prompter.show(
            Prompter::Icon::Exclamation, QString::fromLatin1(AssignWizardText::MessageTitle),
            AssignWizardText::badValue(p.slot + 1), Prompter::Ok, Prompter::Ok);
        ui->txtAswz1CustomValue->setFocus();
        return false;
    }
    // The filtered form of the text is stored, not the raw field text.
    m_values[std::size_t(p.slot)] = *accepted;
    return true;
}

void KesAssignWizard::next() {
    if (!keepValue()) return;
    // From any step up to the last parameter page this moves forward; only on the summary does it
    // finish.
    if (m_step <= pageCount()) {
        showStep(m_step + 1);
        return;
    }
    finish();
}

void KesAssignWizard::back() {
    // A bad value blocks leaving the page in both directions; step 0 cannot go back.
    if (m_step == 0 || !keepValue()) return;
    showStep(m_step - 1);
}

void KesAssignWizard::finish() {
    if (const std::optional<std::size_t> blank = firstBlankRequired(m_pages, m_values)) {
        const Prompter::Button answer = m_context.services.prompter.show(
            Prompter::Icon::Question, QString::fromLatin1(AssignWizardText::MessageTitle),
            AssignWizardText::blankQuestion(), Prompter::Yes | Prompter::No, Prompter::Yes);
        if (answer == Prompter::Yes) {
            // A page's step is its index plus one, so Yes returns to the blank page; No stores the
            // values with the blank left in.
            showStep(int(*blank) + 1);
            return;
        }
    }
    Engine& engine = m_context.engine;
    SystemRecord record;
    SystemDiffRecord diff;
    std::int32_t key = m_systemKey;
    // The record is read again just before writing, so its non-parameter fields are written back
    // as stored.
    std::uint8_t mode = ClientMode::Read;
    if (m_context.reporter.report(engine.GetFullClientDetails(key, record, mode, diff)) !=
        EngineCode::Ok) {
        severeTermination(m_context, AssignWizardLocation::ReadSystem, databaseDamagedText());
        end(AssignWizardOutcome::Ended);
        return;
    }
    writeAssignedValues(record, diff, m_pages, m_values);
    // The key is set again so the put uses the system's key, whatever the get left in it.
    key = m_systemKey;
    const std::int32_t status =
        m_context.reporter.report(engine.PutFullClientDetails(key, record, diff));
    // A duplicate name or address is the system's own and was there before the wizard: the
    // values are stored all the same, as when the assignment stored the profile's settings.
    if (status != EngineCode::Ok && status != EngineCode::DuplicateSystemName &&
        status != EngineCode::DuplicateAddress) {
        severeTermination(m_context, AssignWizardLocation::StoreSystem, severeErrorText());
        end(AssignWizardOutcome::Ended);
        return;
    }
    end(AssignWizardOutcome::Accepted);
}

void KesAssignWizard::reject() {
    const Prompter::Button answer = m_context.services.prompter.show(
        Prompter::Icon::Exclamation, QString::fromLatin1(AssignWizardText::MessageTitle),
        AssignWizardText::cancelQuestion(), Prompter::Ok | Prompter::Cancel, Prompter::Cancel);
    // Cancel is the default button, so only an explicit OK abandons the wizard.
    if (answer != Prompter::Ok) return;
    end(AssignWizardOutcome::Abandoned);
}

void KesAssignWizard::end(AssignWizardOutcome outcome) {
    m_outcome = outcome;
    // Both Ended and Abandoned close the dialog as Rejected; callers tell them apart through
    // outcome().
    QDialog::done(outcome == AssignWizardOutcome::Accepted ? Accepted : Rejected);
}

namespace {

class DialogAssignWizard : public AssignWizard {
public:
    DialogAssignWizard(ConsoleContext& context, QWidget* parent)
        : m_context(context), m_parent(parent) {}

    AssignWizardOutcome run(std::int32_t systemKey, std::int32_t profileKey) override {
        return runWithFixed(systemKey, profileKey, {});
    }

    AssignWizardOutcome runWithFixed(std::int32_t systemKey, std::int32_t profileKey,
                                     const FixedValues& fixed) override {
        // A new dialog is made on the stack for each run, so no state carries over between runs.
        KesAssignWizard wizard(m_context, m_parent);
        if (!wizard.load(systemKey, profileKey)) return AssignWizardOutcome::Ended;
        // Fixed values are applied after load, which would otherwise clear them.
        for (const auto& [slot, value] : fixed)
            wizard.fixValue(slot, value);
        // The assignment runs under the hourglass; the wizard waits for the user.
        QApplication::setOverrideCursor(Qt::ArrowCursor);
        wizard.exec();
        QApplication::restoreOverrideCursor();
        return wizard.outcome();
    }

private:
    ConsoleContext& m_context;
    // QPointer turns into null if the parent is deleted, instead of being left dangling.
    QPointer<QWidget> m_parent;
};

} // namespace

std::unique_ptr<AssignWizard> makeAssignWizard(ConsoleContext& context, QWidget* parent) {
    return std::make_unique<DialogAssignWizard>(context, parent);
}

} // namespace kes
