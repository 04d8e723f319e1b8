/*
 * Serves the engine's calls for one site at a time. It keeps the site's settings, opens and edits
 * its Systems and Profiles databases, and runs the live side: the scan for new PCs, answers to
 * network boots, processing jobs through a runner and the agents' job service, and Wake-on-LAN.
 * The recursive mutex_ guards database and settings state. liveMutex_ serialises starting and
 * stopping live services and, wherever both are held, is taken before mutex_. Finished jobs are
 * written to the Systems database and to a journal, which the next open replays and a successful
 * save clears.
 */
#include "localengine/localengine.h"

#include "localengine/store/processedjournal.h"

#include "engine/compatibility.h"
#include "imaging/cloneimage.h"
#include "evidence/certificate.h"
#include "evidence/signing.h"
#include "imaging/disposalpattern.h"
#include "imaging/imagestore.h"
#include "localengine/live/dhcp.h"
#include "localengine/live/enginecert.h"
#include "localengine/store/agentrecords.h"
#include "localengine/live/registration.h"
#include "localengine/live/scheduler.h"
#include "localengine/store/settingsfile.h"
#include "localengine/store/systemmerge.h"
#include "engine/tables.h"
#include "localengine/store/transfer.h"
#include "localengine/live/waker.h"
#include "platform/enginestring.h"
#include "platform/ini.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kes {
namespace {

// The name of the account this process runs as (not the environment's word for it).
QString processUserName() {
    // getpwuid_r writes the entry's strings into this buffer. When the lookup fails or finds no
    // entry, the numeric user id is returned as "uid N" instead.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QStringLiteral("uid %1").arg(::geteuid());
}

using Lock = std::lock_guard<std::recursive_mutex>;

// The database, journal, settings and code-list files, each looked up in the current server's base
// folder through databasePath or settingsPath.
const char* const kSystemsFile = "ZBCLIENT.DBS";
// What processing finished since the Systems database was last committed.
const char* const kProcessedFile = "ZBCLIENT.JNL";
const char* const kProfilesFile = "ZBPROF.DBS";
const char* const kSettingsFile = "ZBCLIENT.INI";
const char* const kCodeListFile = "ZBCODE.LST";

// One file for the whole data root, not one per site: it remembers between runs which server is
// current.
QString engineConfigPath(const SiteFolders& f) { return f.dataRoot() + QStringLiteral("/engine.ini"); }

// The engine's own settings of the live side ([Engine] section of the settings file).
const char* const kScanPortKey = "ScanPort";
const char* const kScanAddressKey = "ScanAddress";
const char* const kWakePortKey = "WakePort";
const char* const kStepTimeKey = "SimulatedStepMs";
const char* const kExecutorKey = "Executor";
const char* const kJobPortKey = "JobPort";
// Fallbacks handed to readEngineSetting for JobPort, ScanPort, WakePort and SimulatedStepMs.
constexpr int kDefaultJobPort = 7447;
constexpr int kDefaultScanPort = 67;
constexpr int kDefaultWakePort = 9;
constexpr int kDefaultStepMs = 1000;

// A text handed back into a buffer of the given width.
QString fit(const QString& text, int width) { return text.left(width); }

} // namespace

LocalEngine::LocalEngine() : LocalEngine(Options{}) {}

// The boot-notes limit is raised to at least 1, since noteBoot prunes whenever the map holds that
// many. The current server is engine.ini's CurrentServer reduced by bareServerName, or the local
// server name when none is stored.
LocalEngine::LocalEngine(Options options)
    : folders_(options.dataRoot, options.serversRoot),
      bootNotes_(std::max<std::size_t>(options.bootNotes, 1)) {
    const QString stored = SiteFolders::bareServerName(
        IniFile(engineConfigPath(folders_))
            .readString(QStringLiteral("Engine"), QStringLiteral("CurrentServer"), QString()));
    server_ = stored.isEmpty() ? SiteFolders::localServerName() : stored;
    settings_ = defaultSiteSettings();
    // Each callback runs for a live service. Outcomes lock inside recordOutcome. Scan events lock
    // here, because takeScanEvent expects mutex_ held. Boot questions go to bootDecision, which
    // locks only around its store work.
    runner_ = std::make_unique<ProcessingRunner>(
        [this](const JobOutcome& outcome) { recordOutcome(outcome); });
    scanner_ = std::make_unique<ScanListener>(
        [this](const ScanEvent& event) {
            // One packet's store work at a time under the lock.
            Lock lock(mutex_);
            takeScanEvent(event);
        });
    boot_ = std::make_unique<BootService>(
        [this](const HardwareAddress& address) { return bootDecision(address); });
}

LocalEngine::~LocalEngine() {
    // The live services are stopped before mutex_ is taken, since their callbacks take mutex_
    // themselves; only then are the databases closed.
    stopLiveThreads();
    Lock lock(mutex_);
    systems_.close();
    profiles_.close();
}

QString LocalEngine::currentServer() const {
    Lock lock(mutex_);
    return server_;
}

void LocalEngine::setSystemBusyCheck(std::function<bool(std::int32_t)> check) {
    Lock lock(mutex_);
    systemBusy_ = std::move(check);
}

void LocalEngine::setRplStatusSource(std::function<std::uint8_t(std::int32_t)> source) {
    Lock lock(mutex_);
    rplStatus_ = std::move(source);
}

// Busy when the owner's check says so or the runner has an active job for the key. Callers hold
// mutex_, which guards systemBusy_.
bool LocalEngine::systemBusy(std::int32_t key) const {
    return (systemBusy_ && systemBusy_(key)) || runner_->isActive(key);
}

bool LocalEngine::profileBusy(std::int32_t handle) const {
    // With the Systems database closed, no system can be found for the profile, so it counts as
    // idle.
    if (!systems_.isOpen())
        return false;
    for (std::int32_t key : systems_.systemsOfProfile(handle))
        if (systemBusy(key))
            return true;
    return false;
}

// Both paths follow server_, so they move to the new site as soon as storeSettings switches it.
QString LocalEngine::settingsPath() const {
    return folders_.systemBaseFolder(server_) + u'/' + QLatin1String(kSettingsFile);
}

QString LocalEngine::databasePath(const char* file) const {
    return folders_.systemBaseFolder(server_) + u'/' + QLatin1String(file);
}

// Makes sure the current server's folders exist; a new site also gets its two empty
// databases. A site that has its settings or either database already is never re-created:
// a missing database there is reported when it is opened.
std::int32_t LocalEngine::ensureServer() {
    const std::int32_t rc = folders_.prepareServer(server_);
    if (rc != EngineCode::Ok)
        return rc;
    removeSettingsLeftovers(settingsPath()); // left by a settings write that was killed
    const QString systems = databasePath(kSystemsFile);
    const QString profiles = databasePath(kProfilesFile);
    // A site counts as new only when all three files are missing. The profiles database is created
    // only after the systems database was.
    if (!QFileInfo::exists(systems) && !QFileInfo::exists(profiles) &&
        !QFileInfo::exists(settingsPath())) {
        std::int32_t c = SystemStore::createEmpty(systems);
        if (c == EngineCode::Ok)
            c = ProfileStore::createEmpty(profiles);
        if (c != EngineCode::Ok)
            return c;
    }
    return EngineCode::Ok;
}

// ---- Start and end ---------------------------------------------------------------------

std::int32_t LocalEngine::Preinitialise() {
    Lock lock(mutex_);
    // Preinitialise and NTInstall only make sure the current server's folders are usable.
    return ensureServer();
}

std::int32_t LocalEngine::InitialiseStage_2() {
    Lock lock(mutex_);
    const std::int32_t rc = ensureServer();
    // The code list is loaded only on success; PCICodes loads it later if it is still missing.
    if (rc == EngineCode::Ok)
        codes_ = CodeList::load(folders_.systemBaseFolder(server_) + u'/' +
                                QLatin1String(kCodeListFile));
    return rc;
}

std::int32_t LocalEngine::NTInstall() {
    Lock lock(mutex_);
    return ensureServer();
}

std::int32_t LocalEngine::ValidateServerName(QString& serverName, QString& rplDirectory,
                                             QString& productDirectory) {
    Lock lock(mutex_);
    // Cleared first, so a name that fails leaves no server selected.
    selected_.clear();
    // The trimmed name is reduced by bareServerName and checked with prepareServer. On success,
    // serverName becomes that bare name behind two backslashes, cut to 100 characters, and the
    // folder texts are cut to 512 each.
    const QString bare = SiteFolders::bareServerName(FromEngineString(serverName).trimmed());
    if (bare.isEmpty() || folders_.prepareServer(bare) != EngineCode::Ok)
        return EngineCode::ServerUnusable;
    serverName = fit(QStringLiteral("\\\\") + bare, 100);
    rplDirectory = fit(folders_.rplText(bare), 512);
    productDirectory = fit(folders_.productText(bare), 512);
    // GetINIFile reads this server's settings while it is not yet current; storeSettings clears
    // the choice once settings are saved.
    selected_ = bare;
    return EngineCode::Ok;
}

std::int32_t LocalEngine::GetClientBase(QString& systemBase) {
    Lock lock(mutex_);
    const std::int32_t rc = ensureServer();
    if (rc != EngineCode::Ok)
        return rc;
    systemBase = fit(folders_.productText(server_), 512);
    return EngineCode::Ok;
}

std::int32_t LocalEngine::TerminateProgram() {
    // Like the destructor, TerminateProgram stops the live services outside mutex_; the databases
    // stay open.
    stopLiveThreads();
    Lock lock(mutex_);
    searchResults_.clear();
    return EngineCode::Ok;
}

std::int32_t LocalEngine::PostTerminate() { return EngineCode::Ok; }

// ---- Databases -------------------------------------------------------------------------

std::int32_t LocalEngine::OpenClientsDatabase() {
    std::int32_t rc;
    {
        // The journal of finished jobs is replayed right after opening, so outcomes recorded since
        // the last save reach the database before anything reads it.
        Lock lock(mutex_);
        rc = ensureServer();
        if (rc == EngineCode::Ok) rc = systems_.open(databasePath(kSystemsFile));
        if (rc == EngineCode::Ok) rc = applyProcessedJournal();
    }
    // PCs booting from the network are answered from now on when the service is on; one
    // that cannot start is reported at the next scan.
    if (rc == EngineCode::Ok) {
        // mutex_ was released before liveMutex_ is taken, since liveMutex_ comes first elsewhere
        // and startBootServiceLocked takes mutex_ itself.
        std::lock_guard live(liveMutex_);
        bool enabled = false;
        // Whether the service is enabled is not needed here; any failure is kept in bootFailure_.
        if (!boot_->running()) startBootServiceLocked(&enabled);
    }
    return rc;
}

std::int32_t LocalEngine::OpenProfilesDatabase() {
    Lock lock(mutex_);
    const std::int32_t rc = ensureServer();
    return rc != EngineCode::Ok ? rc : profiles_.open(databasePath(kProfilesFile));
}

std::int32_t LocalEngine::SaveClientsDatabase() {
    Lock lock(mutex_);
    if (!systems_.isOpen()) return EngineCode::DatabaseMissing;
    // The journal is cleared only after a successful save. On failure it stays and is replayed at
    // the next open.
    const std::int32_t rc = systems_.save();
    // Every outcome is in the file now.
    if (rc == EngineCode::Ok) ProcessedJournal(databasePath(kProcessedFile)).clear();
    return rc;
}

std::int32_t LocalEngine::applyProcessedJournal() {
    // The caller holds mutex_ with the Systems database open. Entries are applied, saved and only
    // then cleared, so a failed save leaves the journal for the next attempt.
    const ProcessedJournal journal(databasePath(kProcessedFile));
    const std::vector<ProcessedEntry> entries = journal.entries();
    if (entries.empty()) return EngineCode::Ok;
    for (const ProcessedEntry& e : entries) {
        SystemRecord r;
        // The same system still: a key given to another PC since is left alone.
        if (systems_.read(e.key, r) != EngineCode::Ok ||
            r.Address().compare(e.address, Qt::CaseInsensitive) != 0)
            continue;
        // Entries already reflected are skipped, which makes a second replay harmless. A record
        // loaded with a valid last update at 10:05 skips an entry that ended at 10:05 or earlier;
        // an entry that ended at 10:10 is applied.
        if (r.Status() == SystemStatus::Loaded && r.LastUpdateValid() == 1 &&
            r.LastUpdateTime() >= e.ended)
            continue;
        markLoaded(r, e.ended);
        systems_.update(e.key, r);
    }
    // Saved even when every entry was skipped, so the journal can be cleared.
    const std::int32_t rc = systems_.save();
    if (rc == EngineCode::Ok) journal.clear();
    return rc;
}

std::int32_t LocalEngine::SaveProfilesDatabase() {
    Lock lock(mutex_);
    return profiles_.isOpen() ? profiles_.save() : EngineCode::DatabaseMissing;
}

std::int32_t LocalEngine::CloseClientsDatabase() {
    Lock lock(mutex_);
    // Search results are keys of this database and go with it.
    searchResults_.clear();
    return systems_.close();
}

std::int32_t LocalEngine::CloseProfilesDatabase() {
    Lock lock(mutex_);
    return profiles_.close();
}

// ---- Site settings ---------------------------------------------------------------------

std::int32_t LocalEngine::GetINIFile(SiteSettings& settings) {
    Lock lock(mutex_);
    // This branch handles a server picked by ValidateServerName that is not current. Its settings
    // start from a default SiteSettings, and settings_ is left as it is.
    if (!selected_.isEmpty() && selected_.compare(server_, Qt::CaseInsensitive) != 0) {
        // A server chosen but not yet current: its own settings, the current server's left
        // as they are.
        std::int32_t rc = folders_.prepareServer(selected_);
        if (rc != EngineCode::Ok)
            return rc;
        SiteSettings read;
        rc = readSettingsFile(folders_.systemBaseFolder(selected_) + u'/' +
                                  QLatin1String(kSettingsFile),
                              read);
        if (rc != EngineCode::Ok)
            return rc;
        read.setServerName(QStringLiteral("\\\\") + selected_);
        settings = read;
        return EngineCode::Ok;
    }
    std::int32_t rc = ensureServer();
    if (rc != EngineCode::Ok)
        return rc;
    // The current server's file is read over a copy of settings_, and settings_ is replaced only
    // after a successful read.
    SiteSettings read = settings_;
    rc = readSettingsFile(settingsPath(), read);
    if (rc != EngineCode::Ok)
        return rc;
    read.setServerName(QStringLiteral("\\\\") + server_);
    settings_ = read;
    settings = settings_;
    return EngineCode::Ok;
}

std::int32_t LocalEngine::storeSettings(SiteSettings& settings) {
    // The caller holds mutex_. The server named in the settings decides where they are written; an
    // empty name is refused.
    const QString bare = SiteFolders::bareServerName(settings.ServerName());
    if (bare.isEmpty())
        return EngineCode::SettingsNotSaved;
    // A different server becomes current here. Its folders are made, a new site also gets empty
    // databases, and engine.ini records the server for the next start.
    if (bare.compare(server_, Qt::CaseInsensitive) != 0) {
        // The databases of one site cannot be swapped for another's while they are open.
        if (systems_.isOpen() || profiles_.isOpen())
            return EngineCode::SettingsNotSaved;
        if (folders_.prepareServer(bare) != EngineCode::Ok)
            return EngineCode::SettingsNotSaved;
        server_ = bare;
        if (ensureServer() != EngineCode::Ok)
            return EngineCode::SettingsNotSaved;
        QDir().mkpath(folders_.dataRoot());
        IniFile(engineConfigPath(folders_))
            .writeString(QStringLiteral("Engine"), QStringLiteral("CurrentServer"), server_);
    } else {
        // The same server under a case-insensitive match: server_ takes the spelling given.
        server_ = bare;
    }
    settings.setServerName(QStringLiteral("\\\\") + bare);
    const std::int32_t rc = writeSettingsFile(settingsPath(), settings);
    // Only a written file updates the cache, ends the pending selection and refreshes the
    // scanner's prompt reply.
    if (rc == EngineCode::Ok) {
        selected_.clear();
        settings_ = settings;
        scanner_->setPromptReply(promptReply(settings_));
    }
    return rc;
}

std::int32_t LocalEngine::PutINIFile(SiteSettings& settings) {
    // PutINIFile and SaveINIStructure do the same thing.
    Lock lock(mutex_);
    return storeSettings(settings);
}

std::int32_t LocalEngine::SaveINIStructure(SiteSettings& settings) {
    Lock lock(mutex_);
    return storeSettings(settings);
}

// ---- Systems ---------------------------------------------------------------------------

std::int32_t LocalEngine::textField(std::int32_t key, const QString& column, QString& out) {
    // The caller holds mutex_; out changes only when the column was read.
    if (!systems_.isOpen())
        return EngineCode::DatabaseMissing;
    QString text;
    const std::int32_t rc = systems_.readText(key, column, text);
    if (rc == EngineCode::Ok)
        out = text;
    return rc;
}

std::int32_t LocalEngine::GetClientName(std::int32_t& systemKey, QString& name) {
    Lock lock(mutex_);
    // summary is null for an unknown key or a closed database; the two are told apart by whether
    // the database is open. The same holds for the address and serial number.
    const auto* s = systems_.summary(systemKey);
    if (!s)
        return systems_.isOpen() ? EngineCode::DatabaseDamaged : EngineCode::DatabaseMissing;
    name = systems_.text(*s, SystemStore::Name);
    return EngineCode::Ok;
}

std::int32_t LocalEngine::GetClientAddress(std::int32_t& systemKey, QString& address) {
    Lock lock(mutex_);
    const auto* s = systems_.summary(systemKey);
    if (!s)
        return systems_.isOpen() ? EngineCode::DatabaseDamaged : EngineCode::DatabaseMissing;
    address = systems_.text(*s, SystemStore::Address);
    return EngineCode::Ok;
}

std::int32_t LocalEngine::GetClientSerialNumber(std::int32_t& systemKey, QString& serial) {
    Lock lock(mutex_);
    const auto* s = systems_.summary(systemKey);
    if (!s)
        return systems_.isOpen() ? EngineCode::DatabaseDamaged : EngineCode::DatabaseMissing;
    serial = systems_.text(*s, SystemStore::Serial);
    return EngineCode::Ok;
}

std::int32_t LocalEngine::GetClientContact(std::int32_t& systemKey, QString& contact) {
    Lock lock(mutex_);
    return textField(systemKey, QStringLiteral("Contact"), contact);
}

std::int32_t LocalEngine::GetClientLocation(std::int32_t& systemKey, QString& location) {
    Lock lock(mutex_);
    return textField(systemKey, QStringLiteral("Location"), location);
}

std::int32_t LocalEngine::GetClientComments(std::int32_t& systemKey, QString& comments) {
    Lock lock(mutex_);
    return textField(systemKey, QStringLiteral("Comment"), comments);
}

std::uint8_t LocalEngine::GetClientRPLStatus(std::int32_t& systemKey) {
    Lock lock(mutex_);
    // An unknown key reports 0. A system the runner has in network boot reports 1, ahead of the
    // external source; otherwise that source answers, or 0 when none is set.
    if (!systems_.contains(systemKey))
        return 0;
    if (runner_->inNetworkBoot(systemKey))
        return 1;
    return rplStatus_ ? rplStatus_(systemKey) : 0;
}

SystemRecord LocalEngine::newSystemRecord() const {
    // The caller holds mutex_, since the defaults come from settings_.
    SystemRecord r;
    r.setStatus(SystemStatus::BeingCreated);
    r.setProfileIndex(NoProfile);
    r.setChangeFlags(0);
    r.setBootProtocol(1);
    r.setScheduleUse(0);
    r.setScheduleWhen(settings_.ScheduleAtDayTime() == 1 ? 1 : 0);
    r.setScheduleDay(settings_.ScheduleOnDay() == 1 ? 1 : 0);
    r.setClock24Hour(settings_.Clock24Hour() == 1 ? 1 : 0);
    // The site's default schedule, kept inside the ranges the scheduler controls accept.
    const auto within = [](int v, int lo, int hi, int fallback) {
        return std::int16_t(v >= lo && v <= hi ? v : fallback);
    };
    r.setScheduleDayOfWeek(within(settings_.ScheduleDay(), 1, 7, 1));
    r.setScheduleHour(within(settings_.ScheduleHour(), 0, 23, 0));
    r.setScheduleMinute(within(settings_.ScheduleMinute(), 0, 59, 0));
    r.setRequestedProfileDate(QStringLiteral("00000000"));
    // Every text field is written with the fill rule, so a new record reads as empty texts.
    for (auto set : {&SystemRecord::setAddress, &SystemRecord::setSerialNumber,
                     &SystemRecord::setModel, &SystemRecord::setLocation,
                     &SystemRecord::setContact, &SystemRecord::setComment})
        (r.*set)(QString());
    return r;
}

std::int32_t LocalEngine::GetFullClientDetails(std::int32_t& systemKey, SystemRecord& record,
                                               std::uint8_t& mode, SystemDiffRecord& diff) {
    Lock lock(mutex_);
    if (!systems_.isOpen())
        return EngineCode::DatabaseMissing;
    // mode picks the action. systemKey is read only by Read, Copy and Compare, and a mode outside
    // the four is answered DatabaseDamaged.
    switch (mode) {
    case ClientMode::New: {
        // A free name built from the site's base name; record is left untouched when none is left.
        const auto name = systems_.freeName(settings_.SystemNameBase().trimmed());
        if (!name)
            return EngineCode::NoFreeSystemName;
        SystemRecord r = newSystemRecord();
        r.setName(*name);
        record = r;
        diff.clearFlags();
        return EngineCode::Ok;
    }
    case ClientMode::Read: {
        // The record changes only once the row is found.
        const std::int32_t rc = systems_.read(systemKey, record);
        if (rc != EngineCode::Ok)
            return rc;
        diff.clearFlags();
        return EngineCode::Ok;
    }
    case ClientMode::Copy: {
        // A copy keeps every field of the source not cleared below. It is stored only when
        // PutFullClientDetails inserts it with key 0.
        SystemRecord r;
        std::int32_t rc = systems_.read(systemKey, r);
        if (rc != EngineCode::Ok)
            return rc;
        const auto name = systems_.freeName(settings_.SystemNameBase().trimmed());
        if (!name)
            return EngineCode::NoFreeSystemName;
        r.setName(*name);
        r.setAddress(QString());
        r.setSerialNumber(QString());
        r.setPreviousName(QString());
        r.setPreviousAddress(QString());
        r.setRequestedProfileName(QString());
        r.setRequestedProfileDate(QStringLiteral("00000000"));
        r.setLastUpdateValid(0);
        for (int i = 0; i < 6; ++i)
            r.setLastUpdate(i, 0);
        r.setStatus(SystemStatus::BeingCreated);
        r.setChangeFlags(0);
        record = r;
        diff.clearFlags();
        return EngineCode::Ok;
    }
    case ClientMode::Compare: {
        // Here record is an input: diff receives the fields where it differs from the stored row.
        SystemRecord stored;
        const std::int32_t rc = systems_.read(systemKey, stored);
        if (rc != EngineCode::Ok)
            return rc;
        markDifferences(stored, record, diff);
        return EngineCode::Ok;
    }
    default:
        return EngineCode::DatabaseDamaged;
    }
}

std::int32_t LocalEngine::PutFullClientDetails(std::int32_t& systemKey, SystemRecord& record,
                                               SystemDiffRecord& diff) {
    Lock lock(mutex_);
    if (!systems_.isOpen())
        return EngineCode::DatabaseMissing;
    // Key 0 inserts, and only a record prepared by New or Copy (still BeingCreated) is accepted.
    // It is stored with status 0, and a profile that no longer exists is dropped. systemKey and
    // record receive the result only when the insert succeeds.
    if (systemKey == 0) {
        if (record.Status() != SystemStatus::BeingCreated)
            return EngineCode::DatabaseDamaged;
        SystemRecord r = record;
        r.setStatus(0);
        if (r.ProfileIndex() != NoProfile && !profiles_.find(r.ProfileIndex()))
            r.setProfileIndex(NoProfile);
        std::int32_t key = 0;
        const std::int32_t rc = systems_.insert(r, key);
        if (rc == EngineCode::Ok) {
            systemKey = key;
            record = r;
        }
        return rc;
    }
    // A busy system is never changed under its running job.
    if (systemBusy(systemKey))
        return EngineCode::SystemsBusy;
    QByteArrayView stored; // the store's own copy, good until it is next called
    const std::int32_t rc = systems_.readImage(systemKey, stored);
    if (rc != EngineCode::Ok)
        return rc;
    // The console's record is merged into the stored bytes, field by field, as diff says.
    SystemRecord merged = mergeForStore(stored, record, diff);
    std::int32_t storedProfile = 0;
    // The stored profile is read from the raw row at its layout offset, before the next store call
    // ends the view. An assignment to a profile that has vanished reverts to the stored profile;
    // NoProfile or an unchanged profile stands.
    std::memcpy(&storedProfile, stored.data() + offsetof(SystemRecordLayout, ProfileIndex),
                sizeof storedProfile);
    if (merged.ProfileIndex() != NoProfile && merged.ProfileIndex() != storedProfile &&
        !profiles_.find(merged.ProfileIndex()))
        merged.setProfileIndex(storedProfile);
    return systems_.update(systemKey, merged, stored);
}

std::int32_t LocalEngine::MoveClient(std::int32_t& systemKey, std::int32_t& profileKey) {
    // Checks run in order: database open, key known, system not busy, and profile existing or
    // NoProfile. Assigning a profile also marks the system UpdatePending; moving it to NoProfile
    // leaves its status alone.
    Lock lock(mutex_);
    if (!systems_.isOpen())
        return EngineCode::DatabaseMissing;
    if (!systems_.contains(systemKey))
        return EngineCode::DatabaseDamaged;
    if (systemBusy(systemKey))
        return EngineCode::SystemsBusy;
    if (profileKey != NoProfile && !profiles_.find(profileKey))
        return EngineCode::DatabaseDamaged;
    std::int32_t rc = systems_.setProfile(systemKey, profileKey);
    if (rc == EngineCode::Ok && profileKey != NoProfile)
        rc = systems_.setStatus(systemKey, SystemStatus::UpdatePending);
    return rc;
}

std::int32_t LocalEngine::DeleteClient(std::int32_t systemKey) {
    Lock lock(mutex_);
    if (!systems_.isOpen())
        return EngineCode::DatabaseMissing;
    if (systemBusy(systemKey))
        return EngineCode::SystemsBusy;
    const std::int32_t rc = systems_.remove(systemKey);
    // searchResults_ is kept sorted, so the deleted key is found by binary search. The agent's
    // records for the key are forgotten too.
    if (rc == EngineCode::Ok) {
        const auto it =
            std::lower_bound(searchResults_.begin(), searchResults_.end(), systemKey);
        if (it != searchResults_.end() && *it == systemKey)
            searchResults_.erase(it);
        AgentRecords(systems_.database()).forget(systemKey);
    }
    return rc;
}

std::int32_t LocalEngine::GetNextClientByProfile(std::int32_t& cursor, std::int32_t profileKey) {
    Lock lock(mutex_);
    if (!systems_.isOpen())
        return EngineCode::DatabaseMissing;
    // Search results are walked in key order. With results {3, 7, 12}, cursor 0 gives 3, cursor 7
    // gives 12, and cursor 12 gives 0, the end.
    if (profileKey == SearchResults) {
        const auto it = std::upper_bound(searchResults_.begin(), searchResults_.end(), cursor);
        cursor = it == searchResults_.end() ? 0 : *it;
    } else {
        cursor = systems_.nextOfProfile(cursor, profileKey);
    }
    return EngineCode::Ok;
}

std::int32_t LocalEngine::GetClientList(std::int32_t profileKey, std::uint8_t fieldMode,
                                         std::vector<ClientListEntry>& entries) {
    Lock lock(mutex_);
    entries.clear();
    if (!systems_.isOpen())
        return EngineCode::DatabaseMissing;
    // A copy, taken before the list is filled.
    const std::vector<std::int32_t> keys =
        profileKey == SearchResults ? searchResults_ : systems_.systemsOfProfile(profileKey);
    SystemStore::Text field = SystemStore::Name;
    // fieldMode 0, and any value outside 1 to 5, lists names.
    switch (fieldMode) {
    case 1: field = SystemStore::Address; break;
    case 2: field = SystemStore::Serial; break;
    case 3: field = SystemStore::Contact; break;
    case 4: field = SystemStore::Location; break;
    case 5: field = SystemStore::Comment; break;
    default: break;
    }
    entries.reserve(keys.size());
    for (std::int32_t key : keys) {
        const auto* row = systems_.summary(key);
        // A key without a row stops the list with DatabaseDamaged, and the entries made so far
        // stay in the list.
        if (!row)
            return EngineCode::DatabaseDamaged;
        ClientListEntry entry;
        entry.key = key;
        entry.field = FromEngineString(systems_.text(*row, field));
        // The name is read separately only when another field was chosen.
        entry.name = field == SystemStore::Name ? entry.field
                                                : FromEngineString(systems_.text(*row, SystemStore::Name));
        // The same rule as GetClientRPLStatus.
        entry.rplStatus = runner_->inNetworkBoot(key) ? 1 : rplStatus_ ? rplStatus_(key) : 0;
        entries.push_back(std::move(entry));
    }
    return EngineCode::Ok;
}

// ---- Profiles --------------------------------------------------------------------------

std::int32_t LocalEngine::GetNextProfile(std::int32_t& handle) {
    Lock lock(mutex_);
    if (!profiles_.isOpen())
        return EngineCode::DatabaseMissing;
    handle = profiles_.next(handle);
    return EngineCode::Ok;
}

std::int32_t LocalEngine::GetSkeletonProfile(std::int32_t handle, ProfileSkeleton& skeleton) {
    Lock lock(mutex_);
    if (!profiles_.isOpen())
        return EngineCode::DatabaseMissing;
    const ProfileRecord* p = profiles_.find(handle);
    if (!p)
        return EngineCode::DatabaseDamaged;
    // Built apart and assigned at the end, so skeleton is unchanged on failure.
    ProfileSkeleton s;
    s.setProfileName(p->ProfileName());
    s.setProfileType(p->ProfileType());
    s.setCreatesCloneImage(p->CreatesCloneImage());
    skeleton = s;
    return EngineCode::Ok;
}

std::int32_t LocalEngine::GetProfileList(std::vector<ProfileListEntry>& entries) {
    Lock lock(mutex_);
    entries.clear();
    if (!profiles_.isOpen())
        return EngineCode::DatabaseMissing;
    entries.reserve(profiles_.all().size());
    for (const auto& [handle, p] : profiles_.all()) {
        ProfileListEntry& e = entries.emplace_back();
        e.handle = handle;
        e.skeleton.setProfileName(p.ProfileName());
        e.skeleton.setProfileType(p.ProfileType());
        e.skeleton.setCreatesCloneImage(p.CreatesCloneImage());
    }
    return EngineCode::Ok;
}

std::int32_t LocalEngine::GetFullProfileDetails(std::int32_t& handle, ProfileRecord& record,
                                                std::uint8_t mode) {
    Lock lock(mutex_);
    if (!profiles_.isOpen())
        return EngineCode::DatabaseMissing;
    // Handle 0, or mode New, gives a blank OsClone profile that points at the site's server.
    // handle is set to 0, which PutFullProfileDetails treats as new.
    if (handle == 0 || mode == ProfileMode::New) {
        ProfileRecord r;
        r.setRecordAction(4);
        r.setProfileType(ProfileType::OsClone);
        for (auto set : {&ProfileRecord::setProfileName, &ProfileRecord::setRequiredAdapter,
                         &ProfileRecord::setRequiredVideo, &ProfileRecord::setPreloadImageFile,
                         &ProfileRecord::setAnswerFile, &ProfileRecord::setImageFile,
                         &ProfileRecord::setAppInstallFile, &ProfileRecord::setDistSharePoint,
                         &ProfileRecord::setDosImageFile, &ProfileRecord::setDescription,
                         &ProfileRecord::setLanguageCode})
            (r.*set)(QString());
        r.setServerPath(settings_.ServerName());
        r.setServerPathShort(settings_.ServerName());
        record = r;
        handle = 0;
        return EngineCode::Ok;
    }
    const ProfileRecord* p = profiles_.find(handle);
    if (!p)
        return EngineCode::DatabaseDamaged;
    // record is filled before the busy check, so Configure returns the profile even when it
    // answers ProfileBusy.
    record = *p;
    if (mode == ProfileMode::Configure && profileBusy(handle))
        return EngineCode::ProfileBusy;
    return EngineCode::Ok;
}

std::int32_t LocalEngine::PutFullProfileDetails(std::int32_t& handle, ProfileRecord& record,
                                                std::uint8_t reprepareSystems) {
    Lock lock(mutex_);
    if (!profiles_.isOpen())
        return EngineCode::DatabaseMissing;
    // Re-preparing systems applies only to a profile that existed before this call, and only while
    // the Systems database is open.
    const bool existing = handle != 0;
    std::int32_t rc = profiles_.put(handle, record);
    if (rc == EngineCode::Ok && existing && reprepareSystems && systems_.isOpen())
        rc = systems_.markProfileForUpdate(handle);
    return rc;
}

std::int32_t LocalEngine::DeleteProfile(std::int32_t handle) {
    Lock lock(mutex_);
    if (!profiles_.isOpen())
        return EngineCode::DatabaseMissing;
    if (!profiles_.find(handle))
        return EngineCode::DatabaseDamaged;
    // A busy profile is refused before any system is touched. Systems are then unassigned one by
    // one; the first failure stops the delete and leaves the profile in place.
    if (profileBusy(handle))
        return EngineCode::ProfileBusy;
    if (systems_.isOpen())
        for (std::int32_t key : systems_.systemsOfProfile(handle)) {
            const std::int32_t rc = systems_.setProfile(key, NoProfile);
            if (rc != EngineCode::Ok)
                return rc;
        }
    return profiles_.remove(handle);
}

std::int32_t LocalEngine::ClientIsCompatibleWithProfile(std::int32_t& systemKey,
                                                        std::int32_t& profileKey) {
    Lock lock(mutex_);
    if (!systems_.isOpen() || !profiles_.isOpen())
        return EngineCode::DatabaseMissing;
    const ProfileRecord* p = profiles_.find(profileKey);
    if (!p)
        return EngineCode::DatabaseDamaged;
    // A profile that asks nothing needs no read of the system (the site window asks this of
    // every assigned system whenever it fills its trees).
    const bool onlyNoRaid = profileAsksOnlyForNoRaid(*p);
    // Either fast path reads only the summary row. A profile that asks only for no RAID rejects a
    // system whose row marks RAID; one that accepts every system passes all.
    if (onlyNoRaid || profileAcceptsEverySystem(*p)) {
        const SystemStore::Row* row = systems_.summary(systemKey);
        if (!row)
            return EngineCode::DatabaseDamaged;
        return onlyNoRaid && row->raid ? EngineCode::Incompatible : EngineCode::Compatible;
    }
    // Otherwise the full record is read, and the system is compatible when profileMismatches finds
    // nothing.
    SystemRecord s;
    const std::int32_t rc = systems_.read(systemKey, s);
    if (rc != EngineCode::Ok)
        return rc;
    return profileMismatches(s, *p).empty() ? EngineCode::Compatible : EngineCode::Incompatible;
}

// ---- Live side: scan, processing, waking ------------------------------------------------

void LocalEngine::setExecutor(std::shared_ptr<Executor> executor) {
    runner_->setExecutor(std::move(executor));
}

void LocalEngine::setClock(std::function<QDateTime()> clock) {
    runner_->setClock(std::move(clock));
}

ScanListener::Stats LocalEngine::scanStatistics() const {
    return scanner_->stats();
}

quint16 LocalEngine::scanPort() const {
    // 0 while the UDP scan listener is not running, which includes a scan through the boot
    // service.
    return scanner_->running() ? scanner_->port() : 0;
}

void LocalEngine::stopLiveThreads() {
    // The scanner and boot service stop before the runner is shut down. bootScanning_ is cleared
    // under mutex_, where bootDecision and GetNewlyScannedClient read it.
    std::lock_guard live(liveMutex_);
    scanner_->stop();
    boot_->stop();
    {
        Lock lock(mutex_);
        bootScanning_ = false;
    }
    runner_->shutdown();
}

std::int32_t LocalEngine::StartScan() {
    // liveMutex_ is held for the whole start, so two starts, or a start and a stop, cannot
    // interleave; mutex_ is taken only in short spans.
    std::lock_guard live(liveMutex_);
    {
        Lock lock(mutex_);
        if (!systems_.isOpen()) return EngineCode::DatabaseMissing;
        // A scan already running in either mode is left as it is.
        if (scanner_->running() || bootScanning_) return EngineCode::Ok;
    }
    // With the boot service on, dnsmasq owns the DHCP port: the scan takes the PCs that ask
    // the boot service for their script.
    bool enabled = false;
    // The scan runs through the boot service when that service is running or can be started.
    // enabled tells whether the settings turn the service on at all.
    const bool booting = boot_->running() || startBootServiceLocked(&enabled);
    if (booting || enabled) {
        Lock lock(mutex_);
        // The service is enabled but cannot start. Its failure is the reason, and no UDP listener
        // is tried.
        if (!booting) {
            listenFailure_ =
                QStringLiteral("The scan for new Systems could not be started: the network "
                               "boot service cannot run: ") +
                bootFailure_;
            return EngineCode::CannotListen;
        }
        // A boot service whose dnsmasq is not alive and which gives a reason cannot answer new
        // PCs, so the scan does not begin.
        if (const QString why = boot_->failure(); !boot_->dnsmasqAlive() && !why.isEmpty()) {
            listenFailure_ =
                QStringLiteral("The scan for new Systems could not be started: the network "
                               "boot service cannot answer PCs: ") +
                why;
            return EngineCode::CannotListen;
        }
        // Each scan starts with an empty queue of new keys and with the name-exhaustion report
        // reset.
        scanned_.clear();
        namesExhausted_ = false;
        exhaustionReported_ = false;
        bootScanning_ = true;
        // A new PC boots the agent to register itself (its hardware and the prompt screen);
        // without the job service it is entered by its hardware address alone.
        if (startJobService())
            jobs_->openRegistration(registrationPrompt(), registrationRestart());
        return EngineCode::Ok;
    }
    QHostAddress address;
    int port;
    {
        Lock lock(mutex_);
        port = readEngineSetting(settingsPath(), QLatin1String(kScanPortKey), kDefaultScanPort);
        const QString text =
            IniFile(settingsPath())
                .readString(QStringLiteral("Engine"), QLatin1String(kScanAddressKey),
                            QStringLiteral("0.0.0.0"))
                .trimmed();
        listenFailure_ =
            QStringLiteral("The scan for new Systems could not be started: UDP port ") +
            QString::number(port) + QStringLiteral(" on ") + text +
            QStringLiteral(" cannot be opened.  Another program is using it, or it needs "
                           "administrator privileges (ports below 1024).");
        // Only an IPv4 address and a port from 0 to 65535 are accepted. ScanPort 70000, or
        // ScanAddress "::", is refused with a text naming the setting.
        if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol ||
            port < 0 || port > 65535) { // port 0: any free port (tests)
            listenFailure_ =
                QStringLiteral("The scan for new Systems could not be started: the scan "
                               "setting (ScanAddress ") +
                text + QStringLiteral(", ScanPort ") + QString::number(port) +
                QStringLiteral(") in the [Engine] section of ZBCLIENT.INI is not a valid IPv4 "
                               "address and UDP port.");
            return EngineCode::CannotListen;
        }
        scanned_.clear();
        namesExhausted_ = false;
        exhaustionReported_ = false;
        scanner_->setPromptReply(promptReply(settings_));
    }
    // The listener starts with only liveMutex_ held.
    return scanner_->start(address, quint16(port)) ? EngineCode::Ok : EngineCode::CannotListen;
}

std::int32_t LocalEngine::GetStatusText(std::int32_t status, QString& text) {
    Lock lock(mutex_);
    text.clear();
    if (status == EngineCode::CannotListen && !listenFailure_.isEmpty()) {
        text = listenFailure_;
        return EngineCode::Ok;
    }
    if (status == EngineCode::ProcessingUnavailable && !jobFailure_.isEmpty()) {
        text = jobFailure_;
        return EngineCode::Ok;
    }
    // 1 means no text is known for this status.
    return 1;
}

std::int32_t LocalEngine::StopScan() {
    std::lock_guard live(liveMutex_);
    // Stops both scan modes: the UDP listener directly, and the boot-service scan by clearing
    // bootScanning_ and closing agent registration.
    scanner_->stop();
    {
        Lock lock(mutex_);
        bootScanning_ = false;
        if (jobs_) jobs_->closeRegistration();
    }
    return EngineCode::Ok;
}

void LocalEngine::takeScanEvent(const ScanEvent& e) {
    // The caller holds mutex_. Only events without a registration are noted as boots for
    // GetNetworkBoots.
    const QString address = hardwareAddressText(e.address);
    if (!e.registration) noteBoot(address);
    if (!systems_.isOpen()) return;
    std::int32_t key = systems_.keyOfAddress(address);
    if (key == 0) {
        // Once no free name is left, new addresses are ignored until the next StartScan resets
        // namesExhausted_, rather than searching for a name on every packet.
        if (namesExhausted_) return;
        const auto name = systems_.freeName(settings_.SystemNameBase().trimmed());
        if (!name) {
            namesExhausted_ = true;
            return;
        }
        SystemRecord r = newSystemRecord();
        r.setStatus(0);
        r.setName(*name);
        r.setAddress(address);
        if (e.registration) e.registration->applyTo(r);
        // A new system joins the scanned queue only when its insert succeeded, and its disks are
        // stored under the new key.
        if (systems_.insert(r, key) == EngineCode::Ok) {
            scanned_.push_back(key);
            if (e.registration && e.registration->disks)
                AgentRecords(systems_.database()).storeDisks(key, *e.registration->disks);
        }
        return;
    }
    // A known address changes only through a registration, which is applied to the stored record.
    if (!e.registration) return;
    SystemRecord r;
    if (systems_.read(key, r) != EngineCode::Ok) return;
    e.registration->applyTo(r);
    systems_.update(key, r);
    if (e.registration->disks)
        AgentRecords(systems_.database()).storeDisks(key, *e.registration->disks);
}

QJsonObject LocalEngine::registrationPrompt() const {
    // The site may name the three prompts its own way, as the Defaults notebook shows them.
    const IniFile zorb(folders_.systemBaseFolder(server_) + QStringLiteral("/ZORB.INI"));
    // A blank or missing caption falls back to the built-in word.
    const auto caption = [&](const char* key, const char* otherwise) {
        const QString text = zorb.readString(QStringLiteral("Defaults Notebook/Scan"),
                                             QLatin1String(key), QString())
                                 .trimmed();
        return text.isEmpty() ? QString::fromLatin1(otherwise) : text;
    };
    QJsonObject o;
    o.insert(QStringLiteral("title"), QStringLiteral("Kestrane - System Registration"));
    o.insert(QStringLiteral("captions"),
             QJsonObject{{QStringLiteral("contact"), caption("Contact", "Contact")},
                         {QStringLiteral("location"), caption("Location", "Location")},
                         {QStringLiteral("comments"), caption("Comments", "Comments")}});
    o.insert(QStringLiteral("defaults"),
             QJsonObject{{QStringLiteral("contact"), settings_.PromptContact()},
                         {QStringLiteral("location"), settings_.PromptLocation()},
                         {QStringLiteral("comments"), settings_.PromptComments()}});
    // PromptTimeout is in minutes and the agent is given seconds, so 5 becomes 300.
    o.insert(QStringLiteral("timeoutSeconds"), int(settings_.PromptTimeout()) * 60);
    QJsonArray profiles;
    // The person at the PC may ask for a profile when new systems are assigned by request.
    if (settings_.AutoAssign() == 1 && profiles_.isOpen())
        for (const auto& [handle, p] : profiles_.all())
            profiles.append(p.ProfileName().trimmed());
    o.insert(QStringLiteral("profiles"), profiles);
    return o;
}

QString LocalEngine::registrationRestart() const {
    const QString choice = IniFile(settingsPath())
                               .readString(QStringLiteral("Engine"),
                                           QStringLiteral("AfterRegistration"), QString())
                               .trimmed()
                               .toLower();
    // The choice is trimmed and lower-cased, so " PowerOff " gives "poweroff". Anything other than
    // poweroff or none, including nothing, gives restart.
    return choice == QLatin1String("poweroff") || choice == QLatin1String("none")
               ? choice
               : QStringLiteral("restart");
}

void LocalEngine::takeRegistrations() {
    // The caller holds mutex_. Each registration goes through takeScanEvent like a scanned PC. Its
    // firmware facts are stored once the address has a key, whether the system is new or known.
    for (const TakenRegistration& t : jobs_->takeRegistrations()) {
        takeScanEvent(ScanEvent{t.registration.address, t.registration});
        const std::int32_t key =
            systems_.isOpen() ? systems_.keyOfAddress(hardwareAddressText(t.registration.address))
                              : 0;
        if (key != 0)
            AgentRecords(systems_.database())
                .storeFirmware(key, QJsonObject{{QStringLiteral("uefi"), t.uefi},
                                                {QStringLiteral("secureBoot"), t.secureBoot}});
    }
}

// The caller holds liveMutex_. mutex_ is taken only to read the paths and to record the outcome,
// so the boot service starts without it.
bool LocalEngine::startBootServiceLocked(bool* enabled) {
    BootSettings settings;
    QString error;
    QString path;
    {
        Lock lock(mutex_);
        path = settingsPath();
        settings.runtimeFolder = folders_.systemBaseFolder(server_) + QStringLiteral("/boot");
    }
    // The boot files shipped beside the program's executable, when a QCoreApplication exists;
    // otherwise none.
    const QString defaultFiles =
        QCoreApplication::instance()
            ? QCoreApplication::applicationDirPath() + QStringLiteral("/bootenv")
            : QString();
    bool on = false;
    const bool usable = readBootSettings(path, defaultFiles, on, settings, &error);
    // enabled reports the setting whether or not the start succeeds.
    if (enabled) *enabled = on;
    bool started = false;
    // bootFailure_ gets one reason: the service being off, unusable settings as reported by
    // readBootSettings, or the service's own failure text when its start failed.
    if (!on)
        error = QStringLiteral("BootService is not 1 in the [Engine] section of ZBCLIENT.INI");
    else if (usable)
        started = boot_->start(settings);
    if (on && usable && !started) error = boot_->failure();
    Lock lock(mutex_);
    // A successful start clears any earlier reason.
    bootFailure_ = started ? QString() : error;
    return started;
}

bool LocalEngine::startBootService() {
    std::lock_guard live(liveMutex_);
    return boot_->running() || startBootServiceLocked(nullptr);
}

// Also ends a scan that runs through the boot service and closes agent registration.
void LocalEngine::stopBootService() {
    std::lock_guard live(liveMutex_);
    boot_->stop();
    Lock lock(mutex_);
    bootScanning_ = false;
    if (jobs_) jobs_->closeRegistration();
}

bool LocalEngine::bootServiceRunning() const { return boot_->running(); }

quint16 LocalEngine::bootHttpPort() const { return boot_->httpPort(); }

QString LocalEngine::bootFailure() const {
    Lock lock(mutex_);
    // While the service runs, its current failure; otherwise the reason the last start did not
    // happen.
    return boot_->running() ? boot_->failure() : bootFailure_;
}

void LocalEngine::setJobHandover(JobHandover handover) {
    Lock lock(mutex_);
    jobHandover_ = std::move(handover);
}

// Asked by the boot service about each PC. During a boot-service scan, an unknown PC is offered
// the registration agent. Otherwise only a known system with an active job boots the agent,
// through the handover hook when set, else with the job service's own token. A default
// BootDecision gives the PC no agent, and mutex_ is released around the token and handover calls.
BootDecision LocalEngine::bootDecision(const HardwareAddress& address) {
    // A new PC met by a scan registers through its agent; nothing is entered until it has.
    std::shared_ptr<JobService> registrar;
    {
        Lock lock(mutex_);
        if (!systems_.isOpen()) return {};
        // Only an unknown address during a boot-service scan is offered registration.
        if (bootScanning_ && systems_.keyOfAddress(hardwareAddressText(address)) == 0) {
            registrar = jobs_;
            noteBoot(hardwareAddressText(address));
        }
    }
    if (registrar) {
        const QString token = registrar->issueRegistrationToken(address);
        const quint16 port = registrar->port();
        // Without a token or a listening job service, registration is skipped, and below the PC is
        // entered by its address alone.
        if (!token.isEmpty() && port != 0) {
            BootDecision d;
            d.agent = true;
            d.registration = true;
            // address:port of the job service, using the boot network's address.
            d.server = QStringLiteral("%1:%2").arg(boot_->settings().address.toString()).arg(port);
            d.fingerprint = jobFingerprint();
            d.token = token;
            return d;
        }
    }
    JobHandover handover;
    {
        Lock lock(mutex_);
        if (!systems_.isOpen()) return {};
        // Without registration (no job service) the PC is entered by its address alone.
        if (bootScanning_) takeScanEvent(ScanEvent{address, std::nullopt});
        const std::int32_t key = systems_.keyOfAddress(hardwareAddressText(address));
        // Only a system of the database with a job running for it boots the agent.
        if (key == 0 || !runner_->isActive(key)) return {};
        // The hook is copied here and called after mutex_ is released.
        handover = jobHandover_;
    }
    if (!handover) {
        // The job service's own: its address on the boot network, its certificate's
        // fingerprint and a fresh token for this hardware address (none: no job waits).
        const QString token = issueJobToken(address);
        const quint16 port = jobPort();
        if (token.isEmpty() || port == 0) return {};
        BootDecision d;
        d.agent = true;
        d.server = QStringLiteral("%1:%2").arg(boot_->settings().address.toString()).arg(port);
        d.fingerprint = jobFingerprint();
        d.token = token;
        return d;
    }
    // The hook can decline with nullopt; whatever it returns is made to boot the agent.
    const std::optional<BootDecision> decision = handover(address);
    if (!decision) return {};
    BootDecision d = *decision;
    d.agent = true;
    return d;
}

// Polled by the console. Pending agent registrations are taken in first, then one new key is
// returned per call, or 0 when the queue is empty.
std::int32_t LocalEngine::GetNewlyScannedClient(std::int32_t& systemKey) {
    Lock lock(mutex_);
    if (jobs_) takeRegistrations();
    while (!scanned_.empty()) {
        const std::int32_t key = scanned_.front();
        scanned_.pop_front();
        if (systems_.contains(key)) { // the console may have deleted it meanwhile
            systemKey = key;
            return EngineCode::Ok;
        }
    }
    systemKey = 0;
    // A scan through the boot service ends when dnsmasq is down: the console says why.
    if (bootScanning_ && boot_->running() && !boot_->dnsmasqAlive() &&
        !boot_->failure().isEmpty()) {
        // bootScanning_ is cleared so that this failure is returned only once.
        bootScanning_ = false;
        listenFailure_ = QStringLiteral("The scan for new Systems stopped: the network boot "
                                        "service cannot answer PCs: ") +
                         boot_->failure();
        return EngineCode::CannotListen;
    }
    // Running out of names is reported once per scan; later calls return Ok with key 0.
    if (namesExhausted_ && !exhaustionReported_) {
        exhaustionReported_ = true;
        return EngineCode::NoFreeSystemName;
    }
    return EngineCode::Ok;
}

std::int32_t LocalEngine::StartProcessing() {
    std::lock_guard live(liveMutex_);
    {
        Lock lock(mutex_);
        // The account name is kept for the disposal certificates written during this run.
        processingUser_ = processUserName();
    }
    // The PCs boot through the boot service when it is on.
    if (!boot_->running()) startBootServiceLocked(nullptr);
    std::vector<JobSpec> jobs;
    {
        Lock lock(mutex_);
        if (!systems_.isOpen() || !profiles_.isOpen()) return EngineCode::DatabaseMissing;
        // An executor set earlier is kept. Otherwise Executor=simulated in the [Engine] section
        // uses the simulated executor with SimulatedStepMs per step (default 1000, a negative
        // value read as 0). Any other value uses the agents; when their job service cannot start,
        // the answer is ProcessingUnavailable, and GetStatusText takes its text from jobFailure_.
        // useAgents takes mutex_ again, which the recursive mutex allows.
        if (!runner_->hasExecutor()) {
            const QString kind = IniFile(settingsPath())
                                     .readString(QStringLiteral("Engine"),
                                                 QLatin1String(kExecutorKey), QString())
                                     .trimmed();
            if (kind.compare(QLatin1String("simulated"), Qt::CaseInsensitive) == 0)
                runner_->setExecutor(std::make_shared<SimulatedExecutor>(
                    std::chrono::milliseconds(std::max(
                        0, readEngineSetting(settingsPath(), QLatin1String(kStepTimeKey),
                                             kDefaultStepMs)))));
            else if (!useAgents())
                return EngineCode::ProcessingUnavailable;
        }
        // The runner's limit and the wake flag come from the cached site settings.
        runner_->setLimit(settings_.ProcessingLimit());
        const bool wake = settings_.WakeOnLanEnabled() == 1;
        const std::int32_t rc =
            systems_.forEachRecord([&](std::int32_t key, const SystemRecord& r) {
                // Systems that need no processing, already have an active job or point at a
                // missing profile are skipped. Each job carries the system's schedule, its own or
                // the site's.
                if (!needsProcessing(r) || runner_->isActive(key)) return;
                const ProfileRecord* p = profiles_.find(r.ProfileIndex());
                if (!p) return;
                JobSpec plan;
                plan.target.key = key;
                plan.target.name = r.Name();
                plan.target.address = r.Address();
                plan.target.profileKey = r.ProfileIndex();
                plan.target.profileName = p->ProfileName();
                plan.target.subnet = r.SubnetAddress();
                plan.target.bootTimeoutMinutes = settings_.ProcessTimeout();
                plan.target.forcedRestart = r.ForcedRestart();
                plan.schedule = systemSchedule(r, settings_);
                plan.wake = wake;
                jobs.push_back(std::move(plan));
            });
        if (rc != EngineCode::Ok) return rc;
        // The next GetClientStatus begins a new pass, which sees these jobs.
        statusPassOpen_ = false;
    }
    runner_->add(std::move(jobs));
    return EngineCode::Ok;
}

void LocalEngine::recordOutcome(const JobOutcome& outcome) {
    // Called for each ended job. A finished job marks the system loaded at its end time; any other
    // end sets UpdatePending.
    Lock lock(mutex_);
    SystemRecord r;
    if (!systems_.isOpen() || systems_.read(outcome.key, r) != EngineCode::Ok) return;
    if (outcome.state == JobState::Finished)
        markLoaded(r, outcome.ended);
    else
        r.setStatus(SystemStatus::UpdatePending);
    // The journal entry follows the database change, and applyProcessedJournal replays it at the
    // next open if this session is not saved.
    systems_.update(outcome.key, r);
    // What was done to the PC stays done, whether or not this session is saved.
    if (outcome.state == JobState::Finished &&
        !ProcessedJournal(databasePath(kProcessedFile)).append({outcome.key, r.Address(),
                                                                outcome.ended}))
        qWarning("The end of the job of system %d could not be written to %s", outcome.key,
                 qPrintable(databasePath(kProcessedFile)));
}

std::int32_t LocalEngine::StopProcessing() {
    runner_->stopAll();
    return EngineCode::Ok;
}

std::int32_t LocalEngine::GetClientStatus(std::int32_t& first, std::int32_t& second,
                                          QString& statusText, QString& systemText,
                                          QString& profileText, std::int32_t& systemKey,
                                          std::int32_t& last) {
    Lock lock(mutex_);
    // A pass is one snapshot of the runner's jobs, walked one entry per call. NothingPending ends
    // the pass, and the next call takes a new snapshot.
    if (!statusPassOpen_) {
        statusPass_ = runner_->snapshot();
        statusNext_ = 0;
        statusPassOpen_ = true;
    }
    if (statusNext_ >= statusPass_.size()) {
        statusPassOpen_ = false;
        statusPass_.clear();
        return EngineCode::NothingPending;
    }
    // The entry as it is now, not as it was when the pass began.
    JobStatus s = statusPass_[statusNext_++];
    // Each entry is refreshed by key from a current snapshot; a job no longer listed is reported
    // as it was when the pass began.
    for (const JobStatus& now : runner_->snapshot())
        if (now.key == s.key) {
            s = now;
            break;
        }
    first = std::int32_t(s.state);
    // second is the step only for a running job, and last is 1 only while that job waits for the
    // PC to boot.
    second = s.state == JobState::Running ? std::int32_t(s.step) : 0;
    last = s.state == JobState::Running && s.step == JobStep::WaitForBoot ? 1 : 0;
    statusText = jobStatusText(s); // whole: the console cuts it where it has less room
    systemText = fit(s.name, 50);
    profileText = fit(s.profileName, 50);
    systemKey = s.key;
    return EngineCode::Ok;
}

std::int32_t LocalEngine::signal_client_stop(std::int32_t systemKey) {
    runner_->stop(systemKey);
    return EngineCode::Ok;
}

std::int32_t LocalEngine::is_client_processing(std::int32_t systemKey) {
    Lock lock(mutex_);
    // Takes mutex_, which systemBusy needs.
    return systemBusy(systemKey) ? 1 : 0;
}

std::int32_t LocalEngine::anything_waiting() {
    return runner_->anyActive() ? 1 : 0;
}

// tag is a system key, or 0 for none; a known system's subnet broadcast address wins over the
// site's. The send happens after mutex_ is released.
std::int32_t LocalEngine::WakeClient(const QString& address, std::int32_t& tag) {
    const auto hardware = parseHardwareAddress(FromEngineString(address).trimmed());
    if (!hardware) return EngineCode::BadWakeAddress;
    QHostAddress target;
    int port;
    {
        Lock lock(mutex_);
        std::array<std::uint8_t, 4> subnet{};
        SystemRecord r;
        if (tag != 0 && systems_.isOpen() && systems_.contains(tag) &&
            systems_.read(tag, r) == EngineCode::Ok)
            subnet = r.SubnetAddress();
        target = wakeTarget(subnet, settings_.WakeBroadcastAddress());
        port = wakePort();
    }
    // A WakePort outside 1 to 65535, 0 included, fails the wake.
    if (port <= 0 || port > 65535) return EngineCode::WakeSendFailed;
    return waker_.send(*hardware, target, quint16(port)) ? EngineCode::Ok
                                                         : EngineCode::WakeSendFailed;
}

// The caller holds mutex_. Returns WakePort from the settings file, cached against the file's
// path, modification time and size.
int LocalEngine::wakePort() {
    // The settings file's path is looked up once per server (the look-up reads folders).
    if (wakePortFile_.isEmpty() || wakePortServer_ != server_) {
        wakePortServer_ = server_;
        wakePortFile_.clear();
    }
    const QString path = wakePortFile_.isEmpty() ? settingsPath() : wakePortFile_;
    // stat() rather than QFileInfo: this runs once per packet of a wake pass.
    struct stat st {};
    const bool exists = ::stat(QFile::encodeName(path).constData(), &st) == 0;
    const qint64 stamp =
        exists ? qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : -1;
    const qint64 size = exists ? qint64(st.st_size) : -1;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A file changed within the last two seconds may change again without its time stamp
    // moving (file times are coarse): it is read every time until it has settled.
    const bool settled =
        exists && qint64(now.tv_sec) * 1000000000 + now.tv_nsec - stamp > 2000000000;
    // Example: a file written at 10:00:00 and asked at 10:00:01 is read on every call. From
    // 10:00:03 on, with the same time stamp and size, the cached port is used. A missing file has
    // stamp -1, is never settled, and so is read each time.
    if (!settled || path != wakePortFile_ || stamp != wakePortStamp_ || size != wakePortSize_) {
        wakePort_ = readEngineSetting(path, QLatin1String(kWakePortKey), kDefaultWakePort);
        wakePortFile_ = path;
        wakePortStamp_ = stamp;
        wakePortSize_ = size;
    }
    return wakePort_;
}

// The caller holds mutex_. Records when each hardware address was last seen booting, keeping at
// most bootNotes_ addresses before the new one.
void LocalEngine::noteBoot(const QString& address) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (const auto it = boots_.find(address); it != boots_.end()) {
        it->second = now;
        return;
    }
    if (boots_.size() >= bootNotes_) {
        // Full: forget the older half at once (at least half, ties included), so that a flood
        // of new addresses costs one pass per half of the limit rather than one per request.
        std::vector<QDateTime> times;
        times.reserve(boots_.size());
        for (const auto& entry : boots_)
            times.push_back(entry.second);
        // Example: with a limit of 4 and times 1, 2, 3 and 4, the middle element is 3. Entries up
        // to 3 are dropped and one remains before the new one is added; equal times are dropped
        // together.
        const auto middle = times.begin() + std::ptrdiff_t(times.size() / 2);
        std::nth_element(times.begin(), middle, times.end());
        const QDateTime cut = *middle;
        std::erase_if(boots_, [&](const auto& entry) { return entry.second <= cut; });
    }
    boots_.emplace(address, now);
}

std::int32_t LocalEngine::GetNetworkBoots(const QDateTime& since,
                                          std::vector<NetworkBootSeen>& boots) {
    Lock lock(mutex_);
    boots.clear();
    // An invalid since returns every note.
    for (const auto& [address, seen] : boots_)
        if (!since.isValid() || seen >= since) boots.push_back({address, seen});
    return EngineCode::Ok;
}

// No external address source is connected: the text is empty.
std::int32_t LocalEngine::NamedPipe(QString& buffer, std::uint8_t&) {
    buffer.clear();
    return EngineCode::Ok;
}

// ---- Transfers, search, code list ------------------------------------------------------

std::int32_t LocalEngine::Import(const QString& fileName, const ProgressCallback& progress) {
    Lock lock(mutex_);
    // The error log lies beside the imported file.
    const QString path = folders_.nativePath(FromEngineString(fileName));
    const QString log = QFileInfo(path).absoluteDir().filePath(QStringLiteral("ZBERROR.LOG"));
    // Both databases must be open; otherwise refuseImport is given the log path and the reason.
    if (!systems_.isOpen() || !profiles_.isOpen())
        return refuseImport(path, log, QStringLiteral("the Systems database is not open"));
    // Imported systems start from the same defaults as a new one, with status 0 like a scanned
    // system.
    SystemRecord templ = newSystemRecord();
    templ.setStatus(0);
    return importSystems(systems_, profiles_, path, log, templ, progress);
}

std::int32_t LocalEngine::Export(const QString& fileName, QString& fileNameBuffer,
                                 std::int32_t& database, std::int32_t& result,
                                 const ProgressCallback& progress) {
    Lock lock(mutex_);
    const QString path = folders_.nativePath(FromEngineString(fileName));
    std::int32_t rc;
    // database 0 exports systems, which needs both databases open; any other value exports
    // profiles. result repeats the return code, and the buffer receives the file name as given.
    if (database == 0)
        rc = systems_.isOpen() && profiles_.isOpen() ? exportSystems(systems_, profiles_, path, progress)
                                                     : EngineCode::ExportFailed;
    else
        rc = profiles_.isOpen() ? exportProfiles(profiles_, path, progress) : EngineCode::ExportFailed;
    fileNameBuffer = fit(FromEngineString(fileName), 512);
    result = rc;
    return rc;
}

// Splits on unquoted white space; double quotes group words and also end any word before them.
// Example: red "big box" x gives red, big box and x, and ab"cd" gives ab and cd. Quoted words are
// trimmed, and an unclosed quote keeps the rest as one trimmed word.
QStringList LocalEngine::splitKeywords(const QString& text) {
    QStringList out;
    QString current;
    bool quoted = false;
    for (QChar c : text) {
        if (c == u'"') {
            if (quoted || !current.isEmpty()) {
                if (!current.trimmed().isEmpty())
                    out << current.trimmed();
                current.clear();
            }
            quoted = !quoted;
        } else if (c.isSpace() && !quoted) {
            if (!current.isEmpty())
                out << current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.trimmed().isEmpty())
        out << (quoted ? current.trimmed() : current);
    return out;
}

std::int32_t LocalEngine::Search(const QString& keywords, std::uint8_t& mode) {
    Lock lock(mutex_);
    if (!systems_.isOpen())
        return EngineCode::DatabaseMissing;
    // At most 32 words are searched. For each word, the profiles whose names contain it, ignoring
    // case, are passed to the store's search alongside it.
    const QStringList words = splitKeywords(FromEngineString(keywords)).mid(0, 32);
    std::vector<std::vector<std::int32_t>> profilesPerWord;
    for (const QString& w : words) {
        std::vector<std::int32_t> handles;
        for (const auto& [h, p] : profiles_.all())
            if (p.ProfileName().contains(w, Qt::CaseInsensitive))
                handles.push_back(h);
        profilesPerWord.push_back(std::move(handles));
    }
    return systems_.search(words, profilesPerWord, mode == 0, searchResults_);
}

bool LocalEngine::searchIndexAgrees() {
    Lock lock(mutex_);
    return systems_.isOpen() && systems_.searchIndexAgrees();
}

int LocalEngine::searchIndexQueries() {
    Lock lock(mutex_);
    return systems_.searchIndex().queries();
}

std::int32_t LocalEngine::PCICodes(std::uint8_t mode, const QString& category, QString& code,
                                   QString& description, std::int32_t& count,
                                   std::int32_t& index, std::int32_t& reserved) {
    Lock lock(mutex_);
    reserved = 0;
    // Loaded on first use when InitialiseStage_2 did not load it.
    if (!codes_ && ensureServer() == EngineCode::Ok)
        codes_ = CodeList::load(folders_.systemBaseFolder(server_) + u'/' +
                                QLatin1String(kCodeListFile));
    const QString name = FromEngineString(category).trimmed();
    // Without a code list, the answer depends only on whether the category is Video chip.
    if (!codes_)
        return name.compare(QLatin1String("Video chip"), Qt::CaseInsensitive) == 0 ? 24 : 23;
    // An unknown category has 0 entries.
    const auto* entries = codes_->category(name);
    const std::int32_t size = entries ? std::int32_t(entries->size()) : 0;
    // Mode 1 gives the count and resets index. Mode 2 returns the entry at index and advances it,
    // so with 3 entries, indexes 0, 1 and 2 succeed and 3 answers DatabaseDamaged. Any other mode
    // also answers DatabaseDamaged.
    if (mode == 1) {
        count = size;
        index = 0;
        return EngineCode::Ok;
    }
    if (mode != 2 || index < 0 || index >= size)
        return EngineCode::DatabaseDamaged;
    code = fit((*entries)[std::size_t(index)].code, 30);
    description = fit((*entries)[std::size_t(index)].description, 256);
    ++index;
    return EngineCode::Ok;
}

// ---- Real processing: the job service and the agents --------------------------------------

namespace {

QString findInFolder(const QString& folder, const QString& name) {
    const QStringList entries = QDir(folder).entryList(QDir::Files);
    // The name is matched ignoring case. The path uses the name as spelled on disk, and no match
    // gives an empty path.
    for (const QString& e : entries)
        if (e.compare(name, Qt::CaseInsensitive) == 0) return folder + u'/' + e;
    return {};
}

QString readText(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    // At most the first MiB, read as UTF-8; a file that cannot be opened gives empty text.
    return QString::fromUtf8(f.read(1024 * 1024));
}

bool isCloneImageName(const QString& file) {
    // Twelve characters: CLONE, three digits and .PQI, in any case. clone042.pqi passes;
    // CLONE42.PQI does not.
    return file.size() == 12 && file.startsWith(QLatin1String("CLONE"), Qt::CaseInsensitive) &&
           file.endsWith(QLatin1String(".PQI"), Qt::CaseInsensitive) && file[5].isDigit() &&
           file[6].isDigit() && file[7].isDigit();
}

// Writes a small file owner-only, replacing what was there at once: a reader finds the old
// file or the whole new one, never a part (written beside it, then renamed over it; a link
// at the path is replaced, not followed).
bool writePrivate(const QString& path, const QByteArray& bytes) {
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    // mkostemp replaces the six X with a unique suffix and creates the file exclusively.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // created 0600
    if (fd < 0) return false;
    const bool written = ::fchmod(fd, 0600) == 0 &&
                         ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    const bool closed = ::close(fd) == 0;
    // Renamed only after a whole write and a clean close. Any failure removes the temporary file
    // and leaves the old one in place.
    if (written && closed && ::rename(temp.constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    ::unlink(temp.constData());
    return false;
}

} // namespace

std::shared_ptr<AgentExecutor> LocalEngine::useAgents(QString* error) {
    // Takes mutex_, recursively when StartProcessing calls it. The hooks route the executor back
    // into this engine: building jobs, announcing tokens, storing disks under mutex_, committing
    // or keeping results, and waking through WakeClient with the system key as tag. The new
    // executor replaces the runner's.
    Lock lock(mutex_);
    if (!startJobService()) {
        if (error) *error = jobFailure_;
        return nullptr;
    }
    AgentExecutor::Hooks hooks;
    hooks.buildJob = [this](const JobTarget& t, QString& why) { return buildAgentJob(t, why); };
    hooks.announce = [this](const JobTarget& t, const QString& token) { announceJob(t, token); };
    hooks.storeDisks = [this](std::int32_t key, const std::vector<DiskInfo>& disks) {
        Lock l(mutex_);
        if (systems_.isOpen()) AgentRecords(systems_.database()).storeDisks(key, disks);
    };
    hooks.commit = [this](const AgentSession& s) { return commitAgentJob(s); };
    hooks.keepFailed = [this](const AgentSession& s, const QString& why) {
        keepFailedAgentJob(s, why);
    };
    hooks.wake = [this](const JobTarget& t) {
        std::int32_t tag = t.key;
        return WakeClient(t.address, tag) == EngineCode::Ok;
    };
    auto executor = std::make_shared<AgentExecutor>(jobs_, std::move(hooks));
    runner_->setExecutor(executor);
    return executor;
}

bool LocalEngine::startJobService() {
    // The caller holds mutex_. Every failure leaves its text in jobFailure_ for GetStatusText.
    if (ensureServer() != EngineCode::Ok) {
        jobFailure_ = QStringLiteral("The site's folder cannot be used.");
        return false;
    }
    const QString base = folders_.systemBaseFolder(server_);
    QString why;
    // The engine's certificate and key, kept in the site's base folder, serve the job service.
    const auto identity = ensureEngineIdentity(base, &why);
    if (!identity) {
        jobFailure_ = why;
        return false;
    }
    // The service is made once and kept. Each call passes it the current identity and JobPort
    // (7447 unless set; 0 to 65535 accepted).
    if (!jobs_) jobs_ = std::make_shared<JobService>();
    const int port = readEngineSetting(settingsPath(), QLatin1String(kJobPortKey), kDefaultJobPort);
    if (port < 0 || port > 65535) {
        jobFailure_ = QStringLiteral("The engine setting JobPort must be 0 to 65535.");
        return false;
    }
    if (jobs_->start(identity->certificatePem, identity->keyPem, quint16(port), &why) == 0) {
        jobFailure_ = why;
        return false;
    }
    // The fingerprint handed to booting agents is set only after a successful start.
    jobFingerprint_ = identity->fingerprint;
    jobFailure_.clear();
    return true;
}

QString LocalEngine::issueJobToken(const QString& address) {
    // An address that does not parse gives an empty token.
    const auto hardware = parseHardwareAddress(address.trimmed());
    return hardware ? issueJobToken(*hardware) : QString();
}

QString LocalEngine::issueJobToken(const HardwareAddress& address) {
    std::shared_ptr<JobService> jobs;
    {
        Lock lock(mutex_);
        // jobs_ is copied under mutex_ and asked outside it; with no job service the token is
        // empty.
        jobs = jobs_;
    }
    return jobs ? jobs->issueToken(address) : QString();
}

quint16 LocalEngine::jobPort() const {
    std::shared_ptr<JobService> jobs;
    {
        Lock lock(mutex_);
        jobs = jobs_;
    }
    // 0 when no job service exists.
    return jobs ? jobs->port() : 0;
}

QString LocalEngine::jobFingerprint() const {
    Lock lock(mutex_);
    return jobFingerprint_;
}

std::vector<DiskInfo> LocalEngine::systemDisks(std::int32_t key) {
    Lock lock(mutex_);
    if (!systems_.isOpen()) return {};
    return AgentRecords(systems_.database()).disks(key);
}

QJsonObject LocalEngine::systemFirmware(std::int32_t key) {
    Lock lock(mutex_);
    if (!systems_.isOpen()) return {};
    return AgentRecords(systems_.database()).firmware(key);
}

std::int32_t LocalEngine::GetClientFirmware(std::int32_t systemKey, QString& text) {
    text.clear();
    const QJsonObject firmware = systemFirmware(systemKey);
    const QJsonValue uefi = firmware.value(QStringLiteral("uefi"));
    if (!uefi.isBool()) return 1; // no agent registered it
    // Example: uefi true with secureBoot false gives "UEFI, Secure Boot off".
    if (!uefi.toBool())
        text = QStringLiteral("BIOS");
    else if (firmware.value(QStringLiteral("secureBoot")).toBool())
        text = QStringLiteral("UEFI, Secure Boot on");
    else
        text = QStringLiteral("UEFI, Secure Boot off");
    return EngineCode::Ok;
}

QJsonObject LocalEngine::systemDisposal(std::int32_t key) {
    Lock lock(mutex_);
    if (!systems_.isOpen()) return {};
    return AgentRecords(systems_.database()).disposal(key);
}

QString LocalEngine::jobFilePath(const QString& address) const {
    Lock lock(mutex_);
    // The address is trimmed and upper-cased, so either case finds the same file.
    return folders_.systemBaseFolder(server_) + QStringLiteral("/JOBS/") +
           address.trimmed().toUpper() + QStringLiteral(".job");
}

void LocalEngine::announceJob(const JobTarget& target, const QString& token) {
    const QString path = jobFilePath(target.address);
    // An empty token withdraws the announcement.
    if (token.isEmpty()) {
        QFile::remove(path);
        return;
    }
    const QString folder = QFileInfo(path).absolutePath();
    // The JOBS folder is made owner-only, since each file in it holds a token.
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner);
    QByteArray text;
    // An INI [Job] section with the address, system name, job port, certificate fingerprint and
    // token. jobPort and jobFingerprint take mutex_ themselves.
    text += "[Job]\n";
    text += "Address=" + target.address.trimmed().toUpper().toLatin1() + '\n';
    text += "System=" + target.name.toUtf8() + '\n';
    text += "Port=" + QByteArray::number(jobPort()) + '\n';
    text += "Fingerprint=" + jobFingerprint().toLatin1() + '\n';
    text += "Token=" + token.toLatin1() + '\n';
    writePrivate(path, text);
}

std::optional<AgentJob> LocalEngine::buildAgentJob(const JobTarget& target, QString& error) {
    // Holds mutex_ throughout. The profile is copied because the pointer points into the store,
    // and error is set on every nullopt return.
    Lock lock(mutex_);
    SystemRecord r;
    if (!systems_.isOpen() || systems_.read(target.key, r) != EngineCode::Ok) {
        error = QStringLiteral("The system cannot be read");
        return std::nullopt;
    }
    const ProfileRecord* found = profiles_.isOpen() ? profiles_.find(target.profileKey) : nullptr;
    if (!found) {
        error = QStringLiteral("The profile cannot be read");
        return std::nullopt;
    }
    const ProfileRecord p = *found;
    const QString base = folders_.systemBaseFolder(server_);
    const QString store = base + QStringLiteral("/PQImages");
    AgentJob job;
    job.restart = r.ForcedRestart() == 1   ? QStringLiteral("restart")
                  : r.ForcedRestart() == 2 ? QStringLiteral("poweroff")
                                           : QStringLiteral("none");
    // The parameters: the profile's as ZPRO_, the system's (its value, else the default) as
    // ZCLI_; a name that already carries its prefix keeps it.
    auto put = [&](const char* prefix, const QString& name, const QString& value) {
        // Example: a profile parameter named " color " becomes ZPRO_COLOR, while a system
        // parameter named ZCLI_SITE keeps its name; a blank name adds nothing.
        const QString n = name.trimmed().toUpper();
        if (n.isEmpty()) return;
        job.env.insert(n.startsWith(QLatin1String(prefix)) ? n : QLatin1String(prefix) + n, value);
    };
    QString imageNameParam;
    for (int i = 0; i < ProfileRecord::ParamCount; ++i) {
        put("ZPRO_", p.param(ParamArray::ProfileParamNames, i),
            p.param(ParamArray::ProfileParamValues, i));
        const QString name = p.param(ParamArray::SystemParamNames, i);
        // Beyond SystemRecord::ParameterCount, and wherever the system's value is blank, the
        // profile's default is used.
        QString value = i < SystemRecord::ParameterCount ? r.ParameterValue(i) : QString();
        if (value.trimmed().isEmpty()) value = p.param(ParamArray::SystemParamDefaults, i);
        put("ZCLI_", name, value);
        // IMAGENAME's value, after the default rule, names the image that a capture writes.
        if (name.trimmed().compare(QLatin1String("IMAGENAME"), Qt::CaseInsensitive) == 0)
            imageNameParam = value.trimmed();
    }
    job.env.insert(QStringLiteral("ZCLI_COMPUTERNAME"), r.Name().trimmed());
    job.env.insert(QStringLiteral("ZCLI_ADDRESS"), r.Address().trimmed());
    job.env.insert(QStringLiteral("ZPRO_PROFILENAME"), p.ProfileName().trimmed());

    // The job type. A profile that creates a clone image, or is named Deploy Center, captures.
    // Other types clone, except secure disposal and type 5. Secure disposal disposes, and whatever
    // remains, type 5 included, installs.
    const bool capture = p.CreatesCloneImage() == 1 ||
                         p.ProfileName().trimmed() == QLatin1String("Deploy Center");
    const bool clone = !capture && p.ProfileType() != ProfileType::SecureDisposal &&
                       p.ProfileType() != 5;
    // The clone image a description file names, in the description file's folder.
    auto imageOf = [&](const QString& description, QString& image) {
        const QString file =
            IniFile(description).readString(QStringLiteral("Clone"), QStringLiteral("Image"), {});
        // Only the file name is kept, after either kind of separator, and it must be a
        // CLONEnnn.PQI name; the image is then looked for beside the description file.
        const QString name = file.section(u'\\', -1).section(u'/', -1).trimmed();
        if (!isCloneImageName(name)) return false;
        image = QFileInfo(description).absolutePath() + u'/' + name;
        return true;
    };
    if (capture) {
        job.type = AgentJobType::Capture;
        // A capture needs IMAGENAME, a description file IMAGENAME.LPC in PQImages that names a
        // valid image file, and an image still pending there.
        if (imageNameParam.isEmpty()) {
            error = QStringLiteral("The system has no IMAGENAME for its clone image");
            return std::nullopt;
        }
        job.descriptionFile = findInFolder(store, imageNameParam + QStringLiteral(".LPC"));
        QString image;
        if (job.descriptionFile.isEmpty() || !imageOf(job.descriptionFile, image)) {
            error = QStringLiteral("The image store has no description of ") + imageNameParam;
            return std::nullopt;
        }
        // Only a pending image may be captured over: isPending must answer exactly true.
        if (imaging::isPending(QFile::encodeName(store).toStdString(),
                               imageNameParam.toStdString()) != true) {
            error = QStringLiteral("Never captured over: ") + imageNameParam +
                    QStringLiteral(" is a complete image");
            return std::nullopt;
        }
        job.imageName = QFileInfo(image).completeBaseName().toUpper();
        job.captureFolder = store;
        job.chunkSize = imaging::kDefaultChunkSize;
        job.level = 1;
    } else if (clone) {
        job.type = AgentJobType::Clone;
        // The final image: a description file (.LPC) itself, or a command file whose Clone
        // section names one (Description) or the image (Image).
        const QString finalFile = folders_.nativePath(p.ImageFile().trimmed());
        QString image;
        // The profile's final file is either the .LPC description itself or a command file. In a
        // command file, Description is tried first, and Image only when that gives nothing.
        if (finalFile.endsWith(QLatin1String(".LPC"), Qt::CaseInsensitive)) {
            imageOf(finalFile, image);
        } else {
            const IniFile command(finalFile);
            const QString description =
                command.readString(QStringLiteral("Clone"), QStringLiteral("Description"), {});
            if (!description.trimmed().isEmpty())
                imageOf(folders_.nativePath(description.trimmed()), image);
            if (image.isEmpty()) {
                const QString direct =
                    command.readString(QStringLiteral("Clone"), QStringLiteral("Image"), {});
                if (!direct.trimmed().isEmpty()) image = folders_.nativePath(direct.trimmed());
            }
        }
        if (image.isEmpty()) {
            error = QStringLiteral("The profile's final image names no clone image");
            return std::nullopt;
        }
        imaging::ImageInfo info;
        // The image is checked before any job is made, and its error names the file rather than
        // its full path.
        const auto status = imaging::checkImage(QFile::encodeName(image).toStdString(), false, &info);
        if (!status) {
            // The sentence names the file by its path; the status line has room for its name.
            error = QString::fromStdString(status.message)
                        .replace(image, QFileInfo(image).fileName())
                        .replace(QDir::toNativeSeparators(image), QFileInfo(image).fileName());
            return std::nullopt;
        }
        job.imagePath = image;
        job.imageName = QFileInfo(image).completeBaseName().toUpper();
        job.imageFileSize = QFileInfo(image).size();
        job.imageSourceSize = qint64(info.sourceSize);
        // The system's personality file becomes the clone job's script.
        if (!r.PersonalityFile().trimmed().isEmpty())
            job.script = readText(folders_.nativePath(r.PersonalityFile().trimmed()));
    } else if (p.ProfileType() == ProfileType::SecureDisposal) {
        job.type = AgentJobType::Dispose;
        const QString file = folders_.nativePath(p.ImageFile().trimmed());
        // The pattern file is taken where the profile names it, else a file of that name in the
        // site's base folder.
        QString path = QFileInfo::exists(file) ? file : QString();
        if (path.isEmpty()) path = findInFolder(base, QFileInfo(file).fileName());
        job.pattern = readText(path);
        job.patternFile = QFileInfo(path.isEmpty() ? file : path).fileName();
        // No drive is erased that cannot be given its signed certificate.
        QString keyError;
        if (!evidence::ensureSigningKey(folders_.systemBaseFolder(server_), &keyError)) {
            error = QStringLiteral("The disposal certificates cannot be signed: ") + keyError;
            return std::nullopt;
        }
        const auto parsed = imaging::parseDisposalPattern(job.pattern.toStdString());
        // A missing or malformed pattern fails the job. The signing key was already made sure
        // above.
        if (path.isEmpty() || !parsed.ok) {
            error = QStringLiteral("The disposal pattern file ") + QFileInfo(file).fileName() +
                    (path.isEmpty() ? QStringLiteral(" is missing")
                                    : QStringLiteral(" is malformed: ") +
                                          QString::fromStdString(parsed.message));
            return std::nullopt;
        }
    } else {
        job.type = AgentJobType::Install;
        const QString file = folders_.nativePath(p.ImageFile().trimmed());
        // An install without a customization file has no script; a named file that is missing
        // fails the job.
        if (!p.ImageFile().trimmed().isEmpty()) {
            if (!QFileInfo::exists(file)) {
                error = QStringLiteral("The customization file ") + QFileInfo(file).fileName() +
                        QStringLiteral(" is missing");
                return std::nullopt;
            }
            job.script = readText(file);
        }
    }
    job.profileName = p.ProfileName().trimmed();
    // What the agent cannot do: firmware levels are flashed by their own boot and stay
    // pending; a RAID set-up or a kept power-restore partition cannot be honoured by a
    // whole-disk write, so those jobs fail rather than write the wrong disk layout.
    const bool wholeDisk = job.type == AgentJobType::Clone || job.type == AgentJobType::Install;
    if (r.BiosUpdate() || r.EcUpdate()) job.skipSteps << QStringLiteral("DOS flash levels");
    if (p.RaidRequired() == 1 && wholeDisk) job.failSteps << QStringLiteral("RAID setup files");
    if (p.PowerRestoreBackup() == 1) {
        if (job.type == AgentJobType::Clone)
            job.failSteps << QStringLiteral("Power-restore scripts");
        else
            job.skipSteps << QStringLiteral("Power-restore scripts");
    }
    return job;
}

void LocalEngine::keepFailedAgentJob(const AgentSession& session, const QString& why) {
    // Only disposals leave records when they fail; other job types keep nothing here.
    if (session.job.type != AgentJobType::Dispose) return;
    QJsonObject disposal;
    {
        // session.result is copied under the session's own mutex before mutex_ is taken.
        std::lock_guard lock(session.mutex);
        disposal = session.result.value(QStringLiteral("disposal")).toObject();
    }
    // Passes may have run before the failure: what the disk went through is kept, marked
    // unverified whatever the agent said, since the job did not finish.
    if (!disposal.isEmpty()) {
        disposal.insert(QStringLiteral("verified"), false);
        Lock lock(mutex_);
        if (systems_.isOpen())
            AgentRecords(systems_.database()).storeDisposal(session.key, disposal);
    }
    // A certificate of the failed disposal is written too; its error is only logged.
    const QString error = recordDisposal(session, false, why);
    if (!error.isEmpty()) qWarning("kestrane: %s", qPrintable(error));
}

namespace {

QString passWords(const imaging::DisposalPass& pass) {
    QString s;
    switch (pass.kind) {
    case imaging::PassKind::Byte:
        // Example: a byte pass of 0x0F gives "Byte 0F", a pattern of 0xA5 and 0x5A gives "Pattern
        // A5 5A", and a verified pass adds ", read back".
        s = QStringLiteral("Byte ") +
            QStringLiteral("%1").arg(pass.pattern.front(), 2, 16, QLatin1Char('0')).toUpper();
        break;
    case imaging::PassKind::Pattern: {
        QStringList bytes;
        for (const std::uint8_t b : pass.pattern)
            bytes << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
        s = QStringLiteral("Pattern ") + bytes.join(u' ');
        break;
    }
    case imaging::PassKind::Random:
        s = QStringLiteral("Random");
        break;
    }
    return pass.verify ? s + QStringLiteral(", read back") : s;
}

QString diskWords(const AgentDisk& d) {
    // Model, serial and size in bytes, trimmed so that a drive without model or serial has no
    // leading spaces.
    return QStringLiteral("%1 %2 (%3 bytes)").arg(d.model, d.serial).arg(d.size).trimmed();
}

} // namespace

QString LocalEngine::certificateFolder(const QString& address) const {
    // One folder per hardware address, upper-cased.
    return folders_.systemBaseFolder(server_) + QStringLiteral("/CERTS/") +
           address.trimmed().toUpper();
}

QString LocalEngine::recordDisposal(const AgentSession& session, bool succeeded,
                                    const QString& why) {
    // Collects the facts of one disposal, signs them with the site's key and writes the
    // certificate into the system's folder. Returns an error text, or empty when the certificate
    // was written and, for a successful job, the record says disposed.
    evidence::DisposalFacts f;
    {
        // The session's fields are read under its mutex, and engine state afterwards under mutex_.
        std::lock_guard lock(session.mutex);
        f.agent = session.result.value(QStringLiteral("disposal")).toObject();
        f.drive = {session.disk.device, session.disk.model, session.disk.serial, {},
                   session.disk.size};
        // Every other drive the agent saw is listed by its words.
        for (const AgentDisk& d : session.disks)
            if (!(d == session.disk)) f.otherDrives << diskWords(d);
        f.started = session.started;
    }
    f.drive.interface = f.agent.value(QStringLiteral("disk"))
                            .toObject()
                            .value(QStringLiteral("interface"))
                            .toString();
    f.jobSucceeded = succeeded;
    f.failure = why;
    // A job stopped before any result gets a sentence instead of the bare word.
    if (f.failure == QLatin1String("stopped"))
        f.failure = QStringLiteral("The job was stopped before the agent reported a result.");
    f.ended = QDateTime::currentDateTimeUtc();
    f.profile = session.job.profileName;
    f.patternFile = session.job.patternFile;
    const imaging::DisposalParse plan =
        imaging::parseDisposalPattern(session.job.pattern.toStdString());
    for (const imaging::DisposalPass& pass : plan.plan.passes)
        f.passes << passWords(pass);
    // How drive sanitize commands were to be used, taken from the pattern's plan.
    f.driveCommandRule = !plan.plan.useDriveSanitize     ? QStringLiteral("not used")
                         : plan.plan.requireDriveSanitize ? QStringLiteral("required")
                                                          : QStringLiteral("used where offered");
    Lock lock(mutex_);
    f.site = server_;
    f.administrator = processingUser_;
    SystemRecord r;
    if (systems_.isOpen() && systems_.read(session.key, r) == EngineCode::Ok) {
        f.systemName = r.Name().trimmed();
        f.systemSerial = r.SerialNumber().trimmed();
    }
    f.systemAddress = hardwareAddressText(session.address);
    QString error;
    const auto key = evidence::ensureSigningKey(folders_.systemBaseFolder(server_), &error);
    if (!key) return QStringLiteral("The disposal certificate cannot be signed: ") + error;
    const QJsonObject record = evidence::makeDisposalRecord(f, key->fingerprint);
    if (evidence::writeSignedRecord(certificateFolder(f.systemAddress), record, key->privatePem,
                                    &error)
            .isEmpty())
        return QStringLiteral("The disposal certificate cannot be written: ") + error;
    // A job that succeeded can still produce a record that is not disposed; the record's reason is
    // then returned.
    if (succeeded && record.value(QStringLiteral("result")).toString() !=
                         QLatin1String(evidence::kDisposed))
        return QStringLiteral("Not disposed: ") +
               record.value(QStringLiteral("reason")).toString();
    return {};
}

std::int32_t LocalEngine::GetDisposalCertificates(std::int32_t systemKey, QStringList& files,
                                                  QString& publicKeyFile) {
    // The outputs are cleared first, so they stay empty on any failure.
    files.clear();
    publicKeyFile.clear();
    Lock lock(mutex_);
    if (!systems_.isOpen()) return EngineCode::DatabaseMissing;
    SystemRecord r;
    const std::int32_t rc = systems_.read(systemKey, r);
    if (rc != EngineCode::Ok) return rc;
    const QString address = r.Address().trimmed();
    if (!address.isEmpty()) {
        // Only records with a matching .sig file beside them are listed.
        const QDir folder(certificateFolder(address));
        // Names begin with the end time: newest first is the names in reverse.
        for (const QString& name :
             folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name | QDir::Reversed))
            if (QFileInfo::exists(folder.filePath(name + QStringLiteral(".sig"))))
                files << folder.filePath(name);
    }
    const QString key = folders_.systemBaseFolder(server_) + u'/' +
                        QLatin1String(evidence::kPublicKeyFile);
    // The public key file is given only when it exists.
    if (QFileInfo::exists(key)) publicKeyFile = key;
    return EngineCode::Ok;
}

QString LocalEngine::commitAgentJob(const AgentSession& session) {
    // Returns an error text for the executor, or empty when the job's result was committed.
    QJsonObject result;
    QString temporary;
    {
        std::lock_guard lock(session.mutex);
        result = session.result;
        temporary = session.capturePath;
    }
    // A capture is complete only with its temporary file, which completeCapturedImage turns into
    // IMAGENAME.PQI in the capture folder.
    if (session.job.type == AgentJobType::Capture) {
        if (temporary.isEmpty()) return QStringLiteral("The capture did not finish");
        const QString image = session.job.captureFolder + u'/' + session.job.imageName +
                              QStringLiteral(".PQI");
        return completeCapturedImage(temporary, image, session.job.captureFolder,
                                     QFileInfo(session.job.descriptionFile).completeBaseName());
    }
    if (session.job.type == AgentJobType::Dispose) {
        {
            // The disposal result is stored before its certificate is written; when storing fails,
            // no certificate is written.
            Lock lock(mutex_);
            if (!systems_.isOpen() ||
                AgentRecords(systems_.database())
                        .storeDisposal(session.key,
                                       result.value(QStringLiteral("disposal")).toObject()) !=
                    EngineCode::Ok)
                return QStringLiteral("The disposal result could not be recorded");
        }
        return recordDisposal(session, true, {});
    }
    // Clone and install jobs have nothing to commit.
    return {};
}

} // namespace kes
