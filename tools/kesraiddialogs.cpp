/*
 * Builds the RAID editor's small dialogs from several generated forms: take() copies the needed
 * widget pointers out of whichever form the kind chooses, so the filling, checking and OK logic is
 * shared. The pair dialog lists channels and SCSI IDs by their offset from the minimum and keeps
 * OK disabled while the InUse test it was given says the pair is taken. It closes only when Apply
 * returns true. The drive dialog switches between a fixed size and the remaining space and closes
 * after Apply runs.
 */
#include "tools/kesraiddialogs.h"

#include "ui_kesraidaddhotspare.h"
#include "ui_kesraidaddlogicaldrive.h"
#include "ui_kesraidaddphysicaldevice.h"
#include "ui_kesraidedithotspare.h"
#include "ui_kesraideditlogicaldrive.h"
#include "ui_kesraideditphysicaldevice.h"

#include "console/keyfilters.h"
#include "tools/raidconfig.h"

namespace kes {

template <class Form> void KesRaidPairDialog::take(Form& form) {
    // setupUi parents the widgets to this dialog, so the pointers stay valid after the form
    // object, a local in the constructor, is gone.
    form.setupUi(this);
    m_channel = form.cboChannel;
    m_scsiId = form.cboScsiId;
    m_ok = form.cmdOK;
    m_cancel = form.cmdCancel;
}

KesRaidPairDialog::KesRaidPairDialog(Kind kind, InUse inUse, Apply apply, QWidget* parent)
    : QDialog(parent), m_inUse(std::move(inUse)), m_apply(std::move(apply)) {
    switch (kind) {
    case Kind::AddPhysicalDevice: {
        Ui::KesRaidAddPhysicalDevice form;
        take(form);
        break;
    }
    case Kind::EditPhysicalDevice: {
        Ui::KesRaidEditPhysicalDevice form;
        take(form);
        break;
    }
    case Kind::AddHotSpare: {
        Ui::KesRaidAddHotSpare form;
        take(form);
        break;
    }
    case Kind::EditHotSpare: {
        Ui::KesRaidEditHotSpare form;
        take(form);
        break;
    }
    }
    // A combo's index and its value differ by the minimum; channel() and scsiId() add it back, and
    // select() subtracts it.
    for (int c = raid::kMinChannel; c <= raid::kMaxChannel; ++c)
        m_channel->addItem(QString::number(c));
    for (int id = raid::kMinScsiId; id <= raid::kMaxScsiId; ++id)
        m_scsiId->addItem(QString::number(id));
    m_channel->setCurrentIndex(0);
    m_scsiId->setCurrentIndex(0);
    connect(m_channel, &QComboBox::currentIndexChanged, this, &KesRaidPairDialog::check);
    connect(m_scsiId, &QComboBox::currentIndexChanged, this, &KesRaidPairDialog::check);
    connect(m_ok, &QPushButton::clicked, this, &KesRaidPairDialog::ok);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // OK starts disabled if the first pair is already taken.
    check();
}

void KesRaidPairDialog::select(int channel, int scsiId) {
    // With the 1 to 4 channel range, channel 3 becomes index 2.
    m_channel->setCurrentIndex(channel - raid::kMinChannel);
    m_scsiId->setCurrentIndex(scsiId - raid::kMinScsiId);
    check();
}

int KesRaidPairDialog::channel() const {
    return m_channel->currentIndex() + raid::kMinChannel;
}

int KesRaidPairDialog::scsiId() const {
    return m_scsiId->currentIndex() + raid::kMinScsiId;
}

void KesRaidPairDialog::check() {
    m_ok->setEnabled(!m_inUse(channel(), scsiId()));
}

void KesRaidPairDialog::ok() {
    // A false Apply leaves the dialog open so the user can choose another pair.
    if (m_apply(channel(), scsiId())) accept();
}

template <class Form> void KesRaidDriveDialog::take(Form& form) {
    form.setupUi(this);
    m_fixed = form.optFixedSize;
    m_max = form.optMaxSize;
    m_size = form.txtSize;
    m_level = form.cboRaidLevel;
    m_ok = form.cmdOK;
    m_cancel = form.cmdCancel;
}

KesRaidDriveDialog::KesRaidDriveDialog(Kind kind, const QStringList& levels, Apply apply,
                                       QWidget* parent)
    : QDialog(parent), m_apply(std::move(apply)) {
    if (kind == Kind::AddLogicalDrive) {
        Ui::KesRaidAddLogicalDrive form;
        take(form);
    } else {
        Ui::KesRaidEditLogicalDrive form;
        take(form);
    }
    m_level->addItems(levels);
    // With no levels the combo has no current item, and check() keeps OK disabled.
    if (!levels.isEmpty()) m_level->setCurrentIndex(0);
    installKeyFilter(m_size, numericKeys());
    connect(m_fixed, &QRadioButton::toggled, this, &KesRaidDriveDialog::check);
    connect(m_size, &QLineEdit::textChanged, this, &KesRaidDriveDialog::check);
    connect(m_level, &QComboBox::currentIndexChanged, this, &KesRaidDriveDialog::check);
    connect(m_ok, &QPushButton::clicked, this, &KesRaidDriveDialog::ok);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The size is what is typed first.
    m_size->setFocus();
    check();
}

void KesRaidDriveDialog::select(std::int32_t size, const QString& level) {
    // The remaining-space value chooses the max option and leaves the size field empty.
    if (size == raid::kRemainingSpace) {
        m_max->setChecked(true);
        m_size->clear();
    } else {
        m_fixed->setChecked(true);
        m_size->setText(QString::number(size));
    }
    const int index = m_level->findText(level);
    if (index >= 0) m_level->setCurrentIndex(index);
    check();
}

// OK needs a level, and with a fixed size a size of at least 1 MB.
void KesRaidDriveDialog::check() {
    m_size->setEnabled(m_fixed->isChecked());
    const bool sized = !m_fixed->isChecked() ||
                       (NumericTextAccepted(m_size->text()) && m_size->text().toLong() > 0);
    m_ok->setEnabled(m_level->currentIndex() >= 0 && sized);
}

void KesRaidDriveDialog::ok() {
    // Guards against a press that reaches ok() while OK is disabled.
    if (!m_ok->isEnabled()) return;
    const std::int32_t size =
        m_fixed->isChecked() ? std::int32_t(m_size->text().toLong()) : raid::kRemainingSpace;
    m_apply(size, m_level->currentText());
    accept();
}

} // namespace kes
