#pragma once
// An engine for tests: every call is recorded with its arguments as they were passed, and
// every answer is scripted.
//
// Each operation has a handler in `on` (a std::function over the same by-reference
// arguments) that computes the status and may change the arguments. The defaults answer
// 0 and end every walk: GetNextProfile and GetNextClientByProfile answer an end cursor,
// GetNewlyScannedClient key 0, GetClientStatus 14, anything_waiting and
// is_client_processing 0, ClientIsCompatibleWithProfile 11, GetNetworkBoots no boots,
// GetDisposalCertificates no files and no key, GetClientFirmware 1 (nothing known).
// queue(op, status) makes the next calls of op answer the queued statuses in order (after
// the handler has run), so a test can inject one failure without writing a handler.

#include "engine/engine.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace kes::test {

class ScriptedEngine : public Engine {
public:
    using I32 = std::int32_t;
    using U8 = std::uint8_t;

    struct Call {
        QString op;
        QVariantList args; // ints, texts; records appear as their type name
    };

    struct Handlers {
        std::function<I32()> Preinitialise, InitialiseStage_2, NTInstall, TerminateProgram,
            PostTerminate, OpenClientsDatabase, OpenProfilesDatabase, SaveClientsDatabase,
            SaveProfilesDatabase, CloseClientsDatabase, CloseProfilesDatabase, StartScan,
            StopScan, StartProcessing, StopProcessing, anything_waiting;
        std::function<I32(QString&, QString&, QString&)> ValidateServerName;
        std::function<I32(QString&)> GetClientBase;
        std::function<I32(SiteSettings&)> GetINIFile, PutINIFile, SaveINIStructure;
        std::function<I32(I32&, QString&)> GetClientName, GetClientAddress,
            GetClientSerialNumber, GetClientContact, GetClientLocation, GetClientComments;
        std::function<U8(I32&)> GetClientRPLStatus;
        std::function<I32(I32&, SystemRecord&, U8&, SystemDiffRecord&)> GetFullClientDetails;
        std::function<I32(I32&, SystemRecord&, SystemDiffRecord&)> PutFullClientDetails;
        std::function<I32(I32&, I32&)> MoveClient, ClientIsCompatibleWithProfile;
        std::function<I32(I32&)> DeleteClient, GetNextProfile, GetNewlyScannedClient,
            signal_client_stop, is_client_processing, DeleteProfile;
        std::function<I32(I32&, I32&)> GetNextClientByProfile;
        std::function<I32(I32&, ProfileSkeleton&)> GetSkeletonProfile;
        std::function<I32(I32&, ProfileRecord&, U8&)> GetFullProfileDetails,
            PutFullProfileDetails;
        std::function<I32(I32&, I32&, QString&, QString&, QString&, I32&, I32&)>
            GetClientStatus;
        std::function<I32(QString&, I32&)> WakeClient;
        std::function<I32(QString&, U8&)> NamedPipe, Search;
        std::function<I32(QDateTime&, std::vector<NetworkBootSeen>&)> GetNetworkBoots;
        std::function<I32(I32&, QStringList&, QString&)> GetDisposalCertificates;
        std::function<I32(I32&, QString&)> GetClientFirmware;
        // Import and Export get the progress callback too, so a handler can report progress.
        std::function<I32(QString&, const ProgressCallback&)> Import;
        std::function<I32(QString&, QString&, I32&, I32&, const ProgressCallback&)> Export;
        std::function<I32(I32&, QString&)> GetStatusText;
        std::function<I32(U8&, QString&, QString&, QString&, I32&, I32&, I32&)> PCICodes;
    };

    ScriptedEngine();

    Handlers on;

    void queue(const QString& op, I32 status);
    const std::vector<Call>& calls() const { return calls_; }
    QStringList callNames() const;
    // The calls of one operation, in order.
    std::vector<Call> callsOf(const QString& op) const;
    int callCount(const QString& op) const;
    void clearCalls() { calls_.clear(); }

    I32 Preinitialise() override;
    I32 InitialiseStage_2() override;
    I32 NTInstall() override;
    I32 ValidateServerName(QString& serverName, QString& rplDirectory,
                           QString& productDirectory) override;
    I32 GetClientBase(QString& systemBase) override;
    I32 TerminateProgram() override;
    I32 PostTerminate() override;
    I32 OpenClientsDatabase() override;
    I32 OpenProfilesDatabase() override;
    I32 SaveClientsDatabase() override;
    I32 SaveProfilesDatabase() override;
    I32 CloseClientsDatabase() override;
    I32 CloseProfilesDatabase() override;
    I32 GetINIFile(SiteSettings& settings) override;
    I32 PutINIFile(SiteSettings& settings) override;
    I32 SaveINIStructure(SiteSettings& settings) override;
    I32 GetClientName(I32& systemKey, QString& name) override;
    I32 GetClientAddress(I32& systemKey, QString& address) override;
    I32 GetClientSerialNumber(I32& systemKey, QString& serial) override;
    I32 GetClientContact(I32& systemKey, QString& contact) override;
    I32 GetClientLocation(I32& systemKey, QString& location) override;
    I32 GetClientComments(I32& systemKey, QString& comments) override;
    U8 GetClientRPLStatus(I32& systemKey) override;
    I32 GetFullClientDetails(I32& systemKey, SystemRecord& record, U8& mode,
                             SystemDiffRecord& diff) override;
    I32 PutFullClientDetails(I32& systemKey, SystemRecord& record,
                             SystemDiffRecord& diff) override;
    I32 MoveClient(I32& systemKey, I32& profileKey) override;
    I32 DeleteClient(I32 systemKey) override;
    I32 GetNextClientByProfile(I32& cursor, I32 profileKey) override;
    I32 GetNextProfile(I32& handle) override;
    I32 GetSkeletonProfile(I32 handle, ProfileSkeleton& skeleton) override;
    I32 GetFullProfileDetails(I32& handle, ProfileRecord& record, U8 mode) override;
    I32 PutFullProfileDetails(I32& handle, ProfileRecord& record, U8 reprepareSystems) override;
    I32 DeleteProfile(I32 handle) override;
    I32 ClientIsCompatibleWithProfile(I32& systemKey, I32& profileKey) override;
    I32 StartScan() override;
    I32 StopScan() override;
    I32 GetNewlyScannedClient(I32& systemKey) override;
    I32 StartProcessing() override;
    I32 StopProcessing() override;
    I32 GetClientStatus(I32& first, I32& second, QString& statusText, QString& systemText,
                        QString& profileText, I32& systemKey, I32& last) override;
    I32 signal_client_stop(I32 systemKey) override;
    I32 is_client_processing(I32 systemKey) override;
    I32 anything_waiting() override;
    I32 WakeClient(const QString& address, I32& tag) override;
    I32 GetNetworkBoots(const QDateTime& since, std::vector<NetworkBootSeen>& boots) override;
    I32 GetDisposalCertificates(I32 systemKey, QStringList& files, QString& publicKeyFile) override;
    I32 GetClientFirmware(I32 systemKey, QString& text) override;
    I32 NamedPipe(QString& buffer, U8& flag) override;
    I32 Import(const QString& fileName, const ProgressCallback& progress) override;
    I32 Export(const QString& fileName, QString& fileNameBuffer, I32& database, I32& result,
               const ProgressCallback& progress) override;
    I32 GetStatusText(I32 status, QString& text) override;
    I32 Search(const QString& keywords, U8& mode) override;
    I32 PCICodes(U8 mode, const QString& category, QString& code, QString& description,
                 I32& count, I32& index, I32& reserved) override;

private:
    template <class R, class... A>
    R run(const char* op, const std::function<R(A&...)>& handler, A&... args);

    std::vector<Call> calls_;
    std::map<QString, std::deque<I32>> queued_;
};

} // namespace kes::test
