#pragma once
// The profile notebook: one profile record on five tabs (details, minimum hardware,
// software files, profile parameters, system parameters). It loads a fresh record for a new
// profile or a stored one for configuration or a copy, fills the panel, filters what is
// typed, checks the panel when it is confirmed and writes the record through the engine.
// The built-in profiles use the same loading and saving without showing the panel.

#include "console/context.h"
#include "profiles/parametertable.h"

#include <QDialog>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QPushButton;

namespace Ui {
class KesProfile;
}

namespace kes {

// Location codes of the profile notebook's severe terminations.
namespace Location {
inline constexpr int ProfileRead = 20002;
inline constexpr int ProfileFresh = 20003;
inline constexpr int ProfileWrite = 20004;
} // namespace Location

namespace ProfileText {
inline constexpr const char* Title = "Kestrane - Software Profile Details";
inline constexpr const char* ExitTitle = "Kestrane - Details Exit";
inline constexpr const char* NameMissing =
    "The Profile Name is missing.  It must have a unique name.";
inline constexpr const char* ShareNotFound =
    "The Distribution Share Point was not found or could not be accessed from the Kestrane "
    "console.  Do you wish to continue saving data?";
inline constexpr const char* ShareUndetermined =
    "KST cannot determine whether the share point is valid.  Do you wish to continue saving "
    "data?";
inline constexpr const char* FinalInvalid =
    "The Final Image file name is not valid.  Do you wish to continue saving data?";
inline constexpr const char* AnswerInvalid =
    "The Answer file name is not valid.  Do you wish to continue saving data?";
inline constexpr const char* CustomInvalid =
    "The Customization file name is not valid.  Do you wish to continue saving data?";
inline constexpr const char* PreloadInvalid =
    "The Preload Image file name is not valid.  Do you wish to continue saving data?";
inline constexpr const char* DosInvalid =
    "The DOS Image File field is not valid.  Do you wish to continue saving data?";
inline constexpr const char* CancelNew =
    "A new Profile record has been created.  Do you wish to close the Profile Details Panel "
    "without saving this data?";
inline constexpr const char* CancelChanged =
    "Changes have been made to this Profile.  Do you wish to close the Profile Details Panel "
    "without saving changes?";
} // namespace ProfileText

// "The Distribution Share Point is not valid.  It does not contain <file>.  Do you wish ..."
QString shareMissesFileText(const QString& file);

// The file dialog filter of a pipe-separated filter ("Desc (*.A;*.B)|*.A;*.B|...").
QString qtFilter(const QString& pipeFilter);

class KesProfile : public QDialog {
    Q_OBJECT
public:
    explicit KesProfile(ConsoleContext& context, QWidget* parent = nullptr);
    ~KesProfile() override;

    enum class Load { Editable, ReadOnly, Ended };

    // A fresh record (handle 0, open mode 0) for a new profile.
    Load loadNew();
    // A stored profile, open mode 2 (configuration) or 3 (a copy). ReadOnly: its systems are
    // being processed; the panel is filled with every frame disabled.
    Load loadExisting(std::int32_t handle, std::uint8_t mode);

    // New, Copy and the built-in creators mark the profile as new.
    void setNewProfile(bool isNew) { m_new = isNew; }
    bool isNewProfile() const { return m_new; }

    // The checks and the write; true when the profile was saved.
    bool save();
    // Save only when something changed or the profile is new; true also when nothing was to do.
    bool saveIfChanged();

    // The buttons and the close box.
    void ok();
    void cancel();

    // Folder and file choosers of the console's own browse panel (DOS image, distribution
    // share). Given the title, the label and the text the field holds; nullopt when cancelled.
    using Chooser = std::function<std::optional<QString>(
        const QString& title, const QString& prompt, bool folder, const QString& start)>;
    void setChooser(Chooser chooser) { m_chooser = std::move(chooser); }

    // The record as last loaded or saved, the handle it was saved under and the state flags.
    ProfileRecord& record() { return m_record; }
    std::int32_t handle() const { return m_handle; }
    bool changed() const { return m_changed; }
    std::uint8_t reprepareSystems() const { return m_reprepare; }
    int loadedType() const { return m_loadedType; }
    int page(bool system) const { return m_page[system ? 1 : 0]; }
    const ParameterTable& table(bool system) const { return m_tables[system ? 1 : 0]; }

    // Rows of a parameter tab (0-7 of the shown page).
    QLineEdit* nameField(bool system, int index) const;
    QLineEdit* valueField(bool system, int index) const;
    QPushButton* describeButton(bool system, int index) const;
    // Opens the description panel for a shown row.
    void describe(bool system, int index);
    // The page of a parameter tab, as the spinner sets it.
    void showPage(bool system, int page);

    // The file names the DOS image chooser lists (the server's login folder).
    QStringList standardDosImages() const;

    // Whether OK, Cancel or the close box has closed the panel since it was loaded.
    bool closed() const { return m_closed; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    Load fill(std::int32_t status, bool fresh);
    void fillPanel();
    void fillHardwareLists();
    void writeRecord();
    void storeShownRows(bool system);
    void showRows(bool system);
    void updateFrames();
    void onTypeClicked();
    void onPreloadChanged();
    void onDosChanged();
    void markChanged();
    void browseFile(QLineEdit* field, const QString& title, const QString& filter,
                    const QString& folder);
    void browseDos();
    void browseShare();
    // A No: the panel shows the tab and the field. Returns false (not saved).
    bool stayOn(int tab, QWidget* field);
    // Yes/No question of the save; true for Yes.
    bool askContinue(const QString& text);
    bool fileValid(const QString& text) const;
    // fileValid, and not the description of a clone image still waiting for its capture.
    bool finalImageValid(const QString& text) const;
    bool folderValid(const QString& text) const;
    void setFramesEnabled(bool enabled);
    void finish(int result);

    ConsoleContext& m_context;
    std::unique_ptr<Ui::KesProfile> ui;
    ProfileRecord m_record;
    std::int32_t m_handle = 0;
    std::uint8_t m_mode = 0;
    int m_loadedType = 0;
    std::uint8_t m_reprepare = 0;
    bool m_new = false;
    bool m_changed = false;
    bool m_filling = false;
    bool m_closed = false;
    std::array<ParameterTable, 2> m_tables;
    std::array<int, 2> m_page{0, 0};
    std::array<std::array<QLineEdit*, kRowsPerPage>, 2> m_names{};
    std::array<std::array<QLineEdit*, kRowsPerPage>, 2> m_values{};
    std::array<std::array<QPushButton*, kRowsPerPage>, 2> m_describe{};
    QStringList m_cardCodes, m_videoCodes;
    Chooser m_chooser;
    QString m_description; // the description as loaded
    bool m_descriptionEdited = false;
};

} // namespace kes
