#pragma once
// The console's state for one run: the engine and the services it works through, the one
// site settings record, the console-wide flags, the profile list, the selection states of
// the site window's trees, the server list and the locks. The program owns one; panels get
// it by reference, and every test builds its own.

#include "console/assignwizard.h"
#include "console/errorreporter.h"
#include "console/filelock.h"
#include "console/handlergate.h"
#include "console/imagenamer.h"
#include "console/profilewizard.h"
#include "console/services.h"
#include "engine/engine.h"
#include "engine/records.h"
#include "platform/pathmap.h"

#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <vector>

namespace kes {

// The profiles as the console lists them: parallel arrays of engine handles and skeletons.
struct ProfileList {
    std::vector<std::int32_t> handles;
    std::vector<ProfileSkeleton> skeletons;
    int count() const { return int(handles.size()); }
    void clear() {
        handles.clear();
        skeletons.clear();
    }
};

// The code list as the console keeps it: codes and descriptions of network cards and video
// chips, position by position.
struct CodeTables {
    QStringList networkCodes, networkDescriptions;
    QStringList videoCodes, videoDescriptions;
};

// What the site window's trees have selected. Systems and search: 0 nothing, 1 one system,
// 2 several. Profiles: 0 nothing, else the kind of the selected rows (ProfileTreeKind).
namespace ProfileTreeKind {
inline constexpr int Nothing = 0;
inline constexpr int Category = 1;
inline constexpr int Profile = 2;
inline constexpr int AssignedSystems = 3;
} // namespace ProfileTreeKind

struct SelectionStates {
    int SystemsTreeSelection = 0;
    int ProfileTreeSelection = 0;
    int SearchTreeSelection = 0;
};

// Replacement captions for three display menu items, read from the site's ZORB.INI; empty
// keeps the built-in caption.
struct CaptionOverrides {
    QString contact, location, comments;
};

struct ConsoleContext {
    // Every message box of the console, shown through services.prompter or the reporter, keeps
    // the gate busy while it is up.
    ConsoleContext(Engine& engine_, Services services_)
        : engine(engine_), gatedPrompter(services_.prompter, gate),
          services(Services{gatedPrompter, services_.files, services_.clock, services_.terminator,
                            services_.launcher, services_.browser}),
          reporter(services.prompter) {}
    ConsoleContext(const ConsoleContext&) = delete;
    ConsoleContext& operator=(const ConsoleContext&) = delete;

    Engine& engine;
    // Busy while a message box, a save or a termination is under way; the periodic handlers
    // wait for it (handlergate.h).
    HandlerGate gate;
    GatedPrompter gatedPrompter;
    Services services;
    ErrorReporter reporter;
    // Maps path texts (\\SERVER\SHARE\...) to native paths, over the same shares root as the
    // engine.
    PathMap paths;

    SiteSettings settings;

    // Console-wide flags.
    bool databasesChanged = false;
    bool detailsChanged = false;
    bool processingAllowed = true; // set from the start; cleared while an exit stops processing
    bool exiting = false;
    bool newSystemFound = false;
    // The Defaults notebook has edits not yet stored: cleared when it loads, set by every edit.
    bool defaultsChanged = false;
    bool mismatchMessage = false;
    bool defaultVal = false;    // trace messages while dropping systems onto profiles
    bool showServerList = true; // open the server panel at every start
    // The program is ending: set before a termination shows or does anything, so that no
    // handler saves, starts or assigns anything from then on.
    bool ended = false;

    // The systems the running scan has reported, in order of arrival; a scan starts it as the
    // single element 0. Exit answered No deletes them while newSystemFound is set.
    std::vector<std::int32_t> scannedSystems;

    // Where the program lives (read-only files: the help, the shipped server list), where
    // the per-user server list is written, and the folder of the per-workstation lock.
    QString programFolder;
    QString configFolder;
    QString runtimeFolder;

    // Stored server names, slot 1 first (at most ten).
    QStringList serverNames;

    // The system base folder as the engine gave it (a path text), and its native form.
    QString systemBase;
    QString systemBaseFolder() const { return paths.nativePath(systemBase); }

    FileLock siteLock;
    FileLock instanceLock;

    ProfileList profiles;
    CodeTables codes;
    // The profile wizard of the profiles panels; none means every call answers 32.
    ProfileWizard* profileWizard = nullptr;
    // The System Assignment wizard; none means assigning never asks for parameter values.
    AssignWizard* assignWizard = nullptr;
    // Names the clone image of a donor system (KesPQID); none means donors cannot be assigned.
    ImageNamer* imageNamer = nullptr;
    SelectionStates selection;
    CaptionOverrides captions;
    // The keywords of the search panel, kept (trimmed) for the rest of the run.
    QString searchKeywords;

    // The index page of the help (the page of each topic lies beside it): beside the program
    // (help/index.html); else where an installation puts it (../share/kestrane/help, the
    // program being in bin/); else, in a build folder inside the source tree, the one in
    // data/help. When there is none, the path beside the program.
    QString helpFile() const {
        const QString beside = programFolder + QStringLiteral("/help/index.html");
        const QString elsewhere[] = {programFolder +
                                         QStringLiteral("/../share/kestrane/help/index.html"),
                                     programFolder + QStringLiteral("/../data/help/index.html")};
        if (QFileInfo::exists(beside)) return beside;
        for (const QString& place : elsewhere)
            if (QFileInfo::exists(place)) return QFileInfo(place).canonicalFilePath();
        return beside;
    }
};

} // namespace kes
