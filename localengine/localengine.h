#pragma once
// The product's own engine: servers and their folders, the site settings file, and the two
// databases of each site (ZBCLIENT.DBS, ZBPROF.DBS in the system base folder).
//
// Servers. The engine works on one server at a time, the current one: the last server whose
// settings were stored (kept in <data root>/engine.ini), else the local machine's server,
// which is provisioned on first use. ValidateServerName checks a server and answers its RPL
// and product folders as path texts (\\NAME\RPL\, \\NAME\KST\); PutINIFile stores the
// settings in the settings file of the server the record names and makes it current.
// A successful ValidateServerName also selects its server: GetINIFile then reads the selected
// server's settings (ServerName naming it), so that a server being chosen is stored with its
// own settings. The current server (databases, GetClientBase, the server remembered for the
// next start) does not change until PutINIFile or SaveINIStructure stores, which ends the
// selection; a failed ValidateServerName ends it too, and GetINIFile reads the current
// server again. When the current server cannot be used (its folder is gone), GetINIFile
// answers 27 until another server is selected.
// GetClientBase answers the system base folder as a path text (\\NAME\KST\); SiteFolders
// maps such texts to native paths.
//
// Systems. New systems get the name base of the site settings followed by the lowest free
// number (Name base + four digits, more only once four are used up and the name still fits
// in 11 characters; 19 when none is free). Names (17) and addresses (18) are unique without
// regard to case. A new system stored with status 4 is kept with status 0 ("not
// processed"); assigning a system to a profile marks it for processing (status 3). A copy
// (mode 3) takes everything but the name, address, serial number, previous name and
// address, requested profile and last update, and has status 4 and no change flags.
// GetClientRPLStatus answers 1 while the system is in a network boot (the processing side
// reports it), else 0. Systems being processed cannot be moved, deleted or stored (21);
// a profile with such systems cannot be opened for change or deleted (22).
//
// Scanning. StartScan binds a UDP socket (engine settings ScanPort, default 67, and
// ScanAddress, default 0.0.0.0) and listens on its own thread (engine/scanlistener.h) for
// PXE DHCP requests and registration messages (engine/registration.h). Each hardware
// address not in the database becomes a new system (status 0, unassigned) named from
// SystemNameBase; a registration message fills the inventory fields of its system, creating
// it first when the address is new. When no name is free, the scan stops taking new systems
// and GetNewlyScannedClient answers 19 once the systems found before have been reported.
// The store work happens under the engine's lock one packet at a time, on the listener's
// hand-over thread; packets read but not yet stored when StopScan is called are dropped
// (the PCs repeat their requests). StartScan answers EngineCode::CannotListen (its text, GetStatusText 40, names the port and address) when the port cannot be
// bound (in use, or privileged), 1 when the Systems database is not open.
//
// Boots seen. Every PXE DHCP request the scan takes notes its hardware address with the time
// it arrived (UTC), whether the address is a known system or not; GetNetworkBoots answers
// the addresses seen at or after a time. Boots are seen only while the scan runs; the notes
// last for the engine's life, at most Options::bootNotes addresses of them (when a new
// address would pass that, the older half of the notes is forgotten).
//
// Waking. WakeClient sends the magic packet to the UDP port WakePort (default 9) of the
// broadcast address of the system named by the tag when its SubnetAddress is set (the
// field holds the subnet's broadcast address, e.g. 10.1.2.255), else of the site's
// WakeBroadcastAddress, else 255.255.255.255. An address that is not twelve hexadecimal
// digits sends nothing and answers EngineCode::BadWakeAddress; a failed send 130.
//
// Processing. StartProcessing takes every system that needsProcessing() (engine/
// processing.h: assigned, not disabled, under this program's control, "Update pending" or
// marked for reload) and is not in processing already, and hands it to the runner by its
// schedule (engine/scheduler.h) with at most ProcessingLimit running at once. Steps go
// through the executor: setExecutor(), else a SimulatedExecutor whose step time is the
// engine setting SimulatedStepMs (default 1000). A system counts as being processed (21,
// 22, is_client_processing, anything_waiting) from StartProcessing until its job ends. A
// finished system is "Loaded" with its last update set (markLoaded); a failed or stopped
// one is "Update pending" again. GetClientStatus walks the jobs of the current run (ended
// ones included) one per call, then answers 14; the next call starts a new pass. Its
// by-reference values:
//   first   the job's state: 0 scheduled, 1 waiting for a slot, 2 running, 3 finished
//           (Loaded), 4 failed, 5 stopped
//   second  the current step while running (JobStep: 1 wake, 2 network boot, 3 transfer,
//           4 apply profile, 5 restart, 6 power off), else 0
//   last    1 while the system is in its network boot (as GetClientRPLStatus), else 0
// Status text up to 100 characters, system text (the name) and profile text up to 50.
// TerminateProgram stops the scan and every job and joins their threads.
//
// Real processing. Unless setExecutor() gave another, or the engine setting Executor is
// "simulated", processing runs through AgentExecutor and the job service (live/jobservice.h):
// at the first StartProcessing the engine makes sure of its certificate (ENGINE.CRT,
// ENGINE.KEY in the system base folder, live/enginecert.h) and listens on JobPort (default
// 7447, 0: any free port); 41 with the reason in GetStatusText when it cannot. While a
// system's job waits for its agent, the engine writes the job file JOBS/<address>.job into the
// system base folder (owner-only; see docs/engine.md) and removes it when the job ends.
// While the agent works, GetClientStatus's text is its progress ("Writing image: 42%").
//
// Profiles. Handles are positive and never reused. A profile stored with ReprepareSystems 1
// marks its assigned systems for processing again. Deleting a profile takes the assignment
// away from its systems first.
//
// Compatibility is 12 exactly when profileMismatches() lists something, else 11.
//
// Search: the keywords are words separated by spaces and double-quoted phrases; each
// matches, as a substring without regard to (ASCII) case, the name, address, serial
// number, model, location, contact, comment or assigned profile name of a system. Mode 0
// needs every keyword, mode 1 any. The result is walked with profile key -2.
//
// Every operation is safe to call from any thread.

#include "localengine/store/codelist.h"
#include "engine/engine.h"
#include "localengine/live/bootservice.h"
#include "localengine/live/executor.h"
#include "localengine/live/jobservice.h"
#include "localengine/live/processing.h"
#include "localengine/store/profilestore.h"
#include "localengine/live/scanlistener.h"
#include "localengine/live/waker.h"
#include "localengine/store/sitefolders.h"
#include "localengine/store/systemstore.h"

#include <QJsonObject>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace kes {

class LocalEngine : public Engine {
public:
    struct Options {
        QString dataRoot;    // empty: SiteFolders::defaultDataRoot()
        QString serversRoot; // empty: <data root>/servers
        // The most hardware addresses whose last boot is kept for GetNetworkBoots.
        std::size_t bootNotes = 65536;
    };

    LocalEngine();
    explicit LocalEngine(Options options);
    ~LocalEngine() override;

    const SiteFolders& folders() const { return folders_; }
    // The bare name of the current server.
    QString currentServer() const;

    // Answers whether a system is being processed (set by the processing side).
    void setSystemBusyCheck(std::function<bool(std::int32_t)> check);
    // Answers the remote-boot byte of a system (set by the processing side).
    void setRplStatusSource(std::function<std::uint8_t(std::int32_t)> source);

    // The executor processing uses (set before StartProcessing; the default simulates).
    void setExecutor(std::shared_ptr<Executor> executor);
    // The clock the schedules are read against (default: the local time now).
    void setClock(std::function<QDateTime()> clock);
    // What the scan listener has seen since it was made.
    ScanListener::Stats scanStatistics() const;
    // The port the scan listens on while it runs (0 when it does not).
    quint16 scanPort() const;

    // The network boot service ([Engine] BootService and the Boot* keys; docs/engine.md).
    // It starts with the Systems database when it is turned on, and again at StartScan or
    // StartProcessing when it is not running. False, with the reason in bootFailure(), when
    // it is off or cannot start.
    bool startBootService();
    void stopBootService();
    bool bootServiceRunning() const;
    quint16 bootHttpPort() const;
    QString bootFailure() const;
    const BootService& bootService() const { return *boot_; }
    // What a PC with pending work is handed to reach the job service (server address, the
    // certificate fingerprint and a fresh job token for that hardware address); nothing
    // when there is no job for it.
    using JobHandover = std::function<std::optional<BootDecision>(const HardwareAddress&)>;
    void setJobHandover(JobHandover handover);
    // What the boot service tells a PC asking for its boot script: while a scan runs the PC
    // is entered as scanned (as a boot request the scan listener takes); a PC of a system
    // with pending work boots the agent, every other PC its own disk.
    BootDecision bootDecision(const HardwareAddress& address);

    // Makes processing run through the deployment agents (as StartProcessing does unless the
    // engine setting Executor is "simulated"): starts the job service and sets an
    // AgentExecutor as the executor. Null with the reason when the service cannot listen.
    std::shared_ptr<AgentExecutor> useAgents(QString* error = nullptr);

    // A new job token for the pending job of a hardware address (12 hex digits); empty when
    // the address has no job waiting for its agent.
    QString issueJobToken(const QString& address);
    QString issueJobToken(const HardwareAddress& address);
    // The job service's port (0 while it does not listen) and certificate fingerprint.
    quint16 jobPort() const;
    QString jobFingerprint() const;
    // What the agents reported about a system.
    std::vector<DiskInfo> systemDisks(std::int32_t key);
    // How the PC started when its agent registered it ({"uefi", "secureBoot"}; empty: never).
    QJsonObject systemFirmware(std::int32_t key);
    // The same facts in the words the console shows (engine/engine.h).
    std::int32_t GetClientFirmware(std::int32_t systemKey, QString& text) override;
    QJsonObject systemDisposal(std::int32_t key);
    // The job file of a pending system (JOBS/<address>.job in the system base folder).
    QString jobFilePath(const QString& address) const;

    std::int32_t Preinitialise() override;
    std::int32_t InitialiseStage_2() override;
    std::int32_t NTInstall() override;
    std::int32_t ValidateServerName(QString& serverName, QString& rplDirectory,
                                    QString& productDirectory) override;
    std::int32_t GetClientBase(QString& systemBase) override;
    std::int32_t TerminateProgram() override;
    std::int32_t PostTerminate() override;
    std::int32_t OpenClientsDatabase() override;
    std::int32_t OpenProfilesDatabase() override;
    std::int32_t SaveClientsDatabase() override;
    std::int32_t SaveProfilesDatabase() override;
    std::int32_t CloseClientsDatabase() override;
    std::int32_t CloseProfilesDatabase() override;
    std::int32_t GetINIFile(SiteSettings& settings) override;
    std::int32_t PutINIFile(SiteSettings& settings) override;
    std::int32_t SaveINIStructure(SiteSettings& settings) override;
    std::int32_t GetClientName(std::int32_t& systemKey, QString& name) override;
    std::int32_t GetClientAddress(std::int32_t& systemKey, QString& address) override;
    std::int32_t GetClientSerialNumber(std::int32_t& systemKey, QString& serial) override;
    std::int32_t GetClientContact(std::int32_t& systemKey, QString& contact) override;
    std::int32_t GetClientLocation(std::int32_t& systemKey, QString& location) override;
    std::int32_t GetClientComments(std::int32_t& systemKey, QString& comments) override;
    std::uint8_t GetClientRPLStatus(std::int32_t& systemKey) override;
    std::int32_t GetFullClientDetails(std::int32_t& systemKey, SystemRecord& record,
                                      std::uint8_t& mode, SystemDiffRecord& diff) override;
    std::int32_t PutFullClientDetails(std::int32_t& systemKey, SystemRecord& record,
                                      SystemDiffRecord& diff) override;
    std::int32_t MoveClient(std::int32_t& systemKey, std::int32_t& profileKey) override;
    std::int32_t DeleteClient(std::int32_t systemKey) override;
    std::int32_t GetNextClientByProfile(std::int32_t& cursor, std::int32_t profileKey) override;
    // From the index in memory, under one lock.
    std::int32_t GetClientList(std::int32_t profileKey, std::uint8_t fieldMode,
                               std::vector<ClientListEntry>& entries) override;
    // Every profile in one pass over the profiles in memory, under one lock.
    std::int32_t GetProfileList(std::vector<ProfileListEntry>& entries) override;
    std::int32_t GetNextProfile(std::int32_t& handle) override;
    std::int32_t GetSkeletonProfile(std::int32_t handle, ProfileSkeleton& skeleton) override;
    std::int32_t GetFullProfileDetails(std::int32_t& handle, ProfileRecord& record,
                                       std::uint8_t mode) override;
    std::int32_t PutFullProfileDetails(std::int32_t& handle, ProfileRecord& record,
                                       std::uint8_t reprepareSystems) override;
    std::int32_t DeleteProfile(std::int32_t handle) override;
    std::int32_t ClientIsCompatibleWithProfile(std::int32_t& systemKey,
                                               std::int32_t& profileKey) override;
    std::int32_t StartScan() override;
    std::int32_t StopScan() override;
    std::int32_t GetNewlyScannedClient(std::int32_t& systemKey) override;
    std::int32_t StartProcessing() override;
    std::int32_t StopProcessing() override;
    std::int32_t GetClientStatus(std::int32_t& first, std::int32_t& second, QString& statusText,
                                 QString& systemText, QString& profileText,
                                 std::int32_t& systemKey, std::int32_t& last) override;
    std::int32_t signal_client_stop(std::int32_t systemKey) override;
    std::int32_t is_client_processing(std::int32_t systemKey) override;
    std::int32_t anything_waiting() override;
    std::int32_t WakeClient(const QString& address, std::int32_t& tag) override;
    std::int32_t GetDisposalCertificates(std::int32_t systemKey, QStringList& files,
                                         QString& publicKeyFile) override;
    std::int32_t GetNetworkBoots(const QDateTime& since,
                                 std::vector<NetworkBootSeen>& boots) override;
    std::int32_t NamedPipe(QString& buffer, std::uint8_t& flag) override;
    std::int32_t Import(const QString& fileName, const ProgressCallback& progress) override;
    std::int32_t Export(const QString& fileName, QString& fileNameBuffer, std::int32_t& database,
                        std::int32_t& result, const ProgressCallback& progress) override;
    std::int32_t Search(const QString& keywords, std::uint8_t& mode) override;
    std::int32_t PCICodes(std::uint8_t mode, const QString& category, QString& code,
                          QString& description, std::int32_t& count, std::int32_t& index,
                          std::int32_t& reserved) override;
    std::int32_t GetStatusText(std::int32_t status, QString& text) override;

    // The search keywords as the engine reads them (words and quoted phrases).
    static QStringList splitKeywords(const QString& text);
    // Whether the open Systems database's search index is in use and agrees with the
    // systems (a full check that reads the whole index: for diagnostics and tests).
    bool searchIndexAgrees();
    // How many queries the open Systems database's search index was asked (searches it served).
    int searchIndexQueries();

private:
    std::int32_t ensureServer();
    QString settingsPath() const;
    QString databasePath(const char* file) const;
    // Applies the outcomes processing wrote down since the last commit of the Systems
    // database, commits them and empties the journal (the database is open; mutex_ held).
    std::int32_t applyProcessedJournal();
    bool systemBusy(std::int32_t key) const;
    bool profileBusy(std::int32_t handle) const;
    SystemRecord newSystemRecord() const;
    std::int32_t textField(std::int32_t key, const QString& column, QString& out);
    std::int32_t storeSettings(SiteSettings& settings);
    void takeScanEvent(const ScanEvent& event);
    void recordOutcome(const JobOutcome& outcome);
    // Listens for agents (certificate first); the reason in jobFailure_ when it cannot.
    bool startJobService();
    std::optional<AgentJob> buildAgentJob(const JobTarget& target, QString& error);
    QString commitAgentJob(const AgentSession& session);
    void keepFailedAgentJob(const AgentSession& session, const QString& why);
    // Signs and writes the disposal certificate (or report) of a finished disposal job; an
    // error text when it cannot be written, or when the facts do not make a certificate of
    // success although the job succeeded ("Not disposed: ...").
    QString recordDisposal(const AgentSession& session, bool succeeded, const QString& why);
    QString certificateFolder(const QString& address) const;
    // Registration of scanned PCs through their agents (mutex_ held).
    QJsonObject registrationPrompt() const;
    QString registrationRestart() const;
    void takeRegistrations();
    void announceJob(const JobTarget& target, const QString& token);
    void stopLiveThreads();
    bool startBootServiceLocked(bool* enabled); // liveMutex_ held
    // WakePort of the settings file, read again only when the file has changed (or changed
    // too recently for its time stamp to tell).
    int wakePort();
    // Notes a boot request from the address; past bootNotes_ addresses the older notes go.
    void noteBoot(const QString& address);

    mutable std::recursive_mutex mutex_;
    SiteFolders folders_;
    QString server_;   // bare name of the current server
    QString selected_; // bare name of the server ValidateServerName selected, until stored
    SiteSettings settings_;
    SystemStore systems_;
    ProfileStore profiles_;
    std::optional<CodeList> codes_;
    std::vector<std::int32_t> searchResults_; // ascending
    QString listenFailure_; // why the last StartScan could not listen
    std::function<bool(std::int32_t)> systemBusy_;
    std::function<std::uint8_t(std::int32_t)> rplStatus_;

    // The live side. The listener and the runner exist for the engine's whole life; their
    // threads start and stop. liveMutex_ orders starting and stopping them and is never
    // taken while mutex_ is held (their threads take mutex_).
    std::mutex liveMutex_;
    std::deque<std::int32_t> scanned_; // new systems not yet reported
    // The last boot request seen from each hardware address (text form), for GetNetworkBoots.
    std::unordered_map<QString, QDateTime> boots_;
    std::size_t bootNotes_;
    bool namesExhausted_ = false;      // no free name: the scan takes no new systems
    bool exhaustionReported_ = false;
    std::vector<JobStatus> statusPass_;
    std::size_t statusNext_ = 0;
    bool statusPassOpen_ = false;
    std::unique_ptr<ProcessingRunner> runner_;
    std::unique_ptr<ScanListener> scanner_;
    std::unique_ptr<BootService> boot_;
    bool bootScanning_ = false; // a scan runs through the boot service
    QString bootFailure_;       // why the boot service is not running
    JobHandover jobHandover_;
    WakeSender waker_;
    std::shared_ptr<JobService> jobs_;
    QString jobFingerprint_;
    QString jobFailure_; // why the job service could not start
    QString processingUser_; // who started the processing, for the disposal certificates
    QString wakePortServer_, wakePortFile_;
    qint64 wakePortStamp_ = -1; // modification time (ns), -1: no file
    qint64 wakePortSize_ = -1;
    int wakePort_ = 0;
};

} // namespace kes
