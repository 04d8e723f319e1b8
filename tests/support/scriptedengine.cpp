/*
 * Stands in for the engine in tests. Each override hands its name and arguments to run(), which
 * records the call, lets the matching handler in `on` compute the status, and then lets a status
 * queued under that name replace it. The call is recorded before the handler runs, so a Call keeps
 * the arguments as the caller passed them even when the handler writes back into them. The
 * describe overloads turn each argument into a QVariant: numbers and texts by value, records and
 * callbacks by a fixed type name. The constructor installs handlers that end every walk at once,
 * and a test replaces any of them through `on`.
 */
#include "support/scriptedengine.h"

namespace kes::test {
namespace {

// Overload resolution on each argument's declared type picks the entry here, so an operation whose
// argument type had no overload would not compile through run().
QVariant describe(const QString& s) { return s; }
QVariant describe(std::int32_t v) { return v; }
// A U8 is stored as an int rather than a character, so a test reads a mode back with toInt(), as
// the notebook tests do with the mode argument of GetFullClientDetails.
QVariant describe(std::uint8_t v) { return int(v); }
// Records keep only their type name, so a test can see which record went in, but it must read the
// record's contents inside its own handler.
QVariant describe(const SiteSettings&) { return QStringLiteral("SiteSettings"); }
QVariant describe(const SystemRecord&) { return QStringLiteral("SystemRecord"); }
QVariant describe(const SystemDiffRecord&) { return QStringLiteral("SystemDiffRecord"); }
QVariant describe(const ProfileRecord&) { return QStringLiteral("ProfileRecord"); }
QVariant describe(const ProfileSkeleton&) { return QStringLiteral("ProfileSkeleton"); }
QVariant describe(const QDateTime& t) { return t; }
QVariant describe(const std::vector<NetworkBootSeen>&) { return QStringLiteral("NetworkBoots"); }
QVariant describe(const QStringList& l) { return l; }
QVariant describe(const ProgressCallback&) { return QStringLiteral("ProgressCallback"); }

} // namespace

// Only these handlers get defaults. Every other handler stays empty, and run() then answers 0 of
// its return type and leaves the arguments as they came.
ScriptedEngine::ScriptedEngine() {
    // Walks end at once unless a test says otherwise.
    on.GetNextProfile = [](I32& handle) { handle = 0; return I32(0); };
    // Setting the cursor or key to 0 as well as answering 0 gives the end value, so a loop over
    // profiles, systems by profile or scan results sees nothing.
    on.GetNextClientByProfile = [](I32& cursor, I32&) { cursor = 0; return I32(0); };
    on.GetNewlyScannedClient = [](I32& key) { key = 0; return I32(0); };
    // The status handler leaves all seven arguments untouched and only reports NothingPending.
    on.GetClientStatus = [](I32&, I32&, QString&, QString&, QString&, I32&, I32&) {
        return EngineCode::NothingPending;
    };
    // Every system counts as compatible with every profile unless a test installs its own check.
    on.ClientIsCompatibleWithProfile = [](I32&, I32&) { return EngineCode::Compatible; };
    // The text is left as the wrapper cleared it, so a caller gets an empty firmware text with
    // status 1.
    on.GetClientFirmware = [](I32&, QString&) { return I32(1); };
}

// Statuses queue per operation name in the order given. The name must match the method name
// exactly, as KES_RUN records it, or the status is never taken.
void ScriptedEngine::queue(const QString& op, I32 status) { queued_[op].push_back(status); }

// Names only, in call order, so a whole call sequence can be compared in one assertion.
QStringList ScriptedEngine::callNames() const {
    QStringList names;
    for (const auto& c : calls_)
        names << c.op;
    return names;
}

// Returns copies of the matching calls, so the result stays valid after later calls or after
// clearCalls().
std::vector<ScriptedEngine::Call> ScriptedEngine::callsOf(const QString& op) const {
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.op == op)
            out.push_back(c);
    return out;
}

// Counts by building the filtered copy, so each count walks the whole call log.
int ScriptedEngine::callCount(const QString& op) const { return int(callsOf(op).size()); }

// R and A are deduced from both the handler's type and the arguments, so each argument must be an
// lvalue of exactly the type the handler takes. This is why the wrappers below copy const
// parameters into non-const locals before the call.
template <class R, class... A>
R ScriptedEngine::run(const char* op, const std::function<R(A&...)>& handler, A&... args) {
    // Recorded first, before the handler can change any argument by reference, and recorded even
    // when the handler is empty.
    calls_.push_back({QString::fromLatin1(op), QVariantList{describe(args)...}});
    // Any change a handler makes to the arguments reaches the caller whatever the queue does; only
    // the returned status can be replaced.
    R result = handler ? handler(args...) : R(0);
    // Example: after queue("StartScan", 3) and queue("StartScan", 4), the first StartScan answers
    // 3, the second 4, and the third the handler's result again.
    auto it = queued_.find(QString::fromLatin1(op));
    if (it != queued_.end() && !it->second.empty()) {
        // The queued I32 is converted to R, so for GetClientRPLStatus it becomes a U8.
        result = R(it->second.front());
        it->second.pop_front();
    }
    return result;
}

// #OP gives the name used both in the call log and as the queue key, and on.OP gives the handler.
// __VA_OPT__ adds the comma only when arguments follow, so an operation without arguments expands
// to run("Name", on.Name).
#define KES_RUN(OP, ...) return run(#OP, on.OP __VA_OPT__(, ) __VA_ARGS__)

using I32 = ScriptedEngine::I32;
using U8 = ScriptedEngine::U8;

I32 ScriptedEngine::Preinitialise() { KES_RUN(Preinitialise); }
I32 ScriptedEngine::InitialiseStage_2() { KES_RUN(InitialiseStage_2); }
I32 ScriptedEngine::NTInstall() { KES_RUN(NTInstall); }
I32 ScriptedEngine::ValidateServerName(QString& n, QString& r, QString& p) {
    KES_RUN(ValidateServerName, n, r, p);
}
I32 ScriptedEngine::GetClientBase(QString& b) { KES_RUN(GetClientBase, b); }
I32 ScriptedEngine::TerminateProgram() { KES_RUN(TerminateProgram); }
I32 ScriptedEngine::PostTerminate() { KES_RUN(PostTerminate); }
I32 ScriptedEngine::OpenClientsDatabase() { KES_RUN(OpenClientsDatabase); }
I32 ScriptedEngine::OpenProfilesDatabase() { KES_RUN(OpenProfilesDatabase); }
I32 ScriptedEngine::SaveClientsDatabase() { KES_RUN(SaveClientsDatabase); }
I32 ScriptedEngine::SaveProfilesDatabase() { KES_RUN(SaveProfilesDatabase); }
I32 ScriptedEngine::CloseClientsDatabase() { KES_RUN(CloseClientsDatabase); }
I32 ScriptedEngine::CloseProfilesDatabase() { KES_RUN(CloseProfilesDatabase); }
I32 ScriptedEngine::GetINIFile(SiteSettings& s) { KES_RUN(GetINIFile, s); }
I32 ScriptedEngine::PutINIFile(SiteSettings& s) { KES_RUN(PutINIFile, s); }
I32 ScriptedEngine::SaveINIStructure(SiteSettings& s) { KES_RUN(SaveINIStructure, s); }
I32 ScriptedEngine::GetClientName(I32& k, QString& t) { KES_RUN(GetClientName, k, t); }
I32 ScriptedEngine::GetClientAddress(I32& k, QString& t) { KES_RUN(GetClientAddress, k, t); }
I32 ScriptedEngine::GetClientSerialNumber(I32& k, QString& t) {
    KES_RUN(GetClientSerialNumber, k, t);
}
I32 ScriptedEngine::GetClientContact(I32& k, QString& t) { KES_RUN(GetClientContact, k, t); }
I32 ScriptedEngine::GetClientLocation(I32& k, QString& t) { KES_RUN(GetClientLocation, k, t); }
I32 ScriptedEngine::GetClientComments(I32& k, QString& t) { KES_RUN(GetClientComments, k, t); }
U8 ScriptedEngine::GetClientRPLStatus(I32& k) { KES_RUN(GetClientRPLStatus, k); }
I32 ScriptedEngine::GetFullClientDetails(I32& k, SystemRecord& r, U8& m, SystemDiffRecord& d) {
    KES_RUN(GetFullClientDetails, k, r, m, d);
}
I32 ScriptedEngine::PutFullClientDetails(I32& k, SystemRecord& r, SystemDiffRecord& d) {
    KES_RUN(PutFullClientDetails, k, r, d);
}
I32 ScriptedEngine::MoveClient(I32& s, I32& p) { KES_RUN(MoveClient, s, p); }
I32 ScriptedEngine::DeleteClient(I32 k) { KES_RUN(DeleteClient, k); }
I32 ScriptedEngine::GetNextClientByProfile(I32& c, I32 p) {
    KES_RUN(GetNextClientByProfile, c, p);
}
I32 ScriptedEngine::GetNextProfile(I32& h) { KES_RUN(GetNextProfile, h); }
I32 ScriptedEngine::GetSkeletonProfile(I32 h, ProfileSkeleton& s) {
    KES_RUN(GetSkeletonProfile, h, s);
}
I32 ScriptedEngine::GetFullProfileDetails(I32& h, ProfileRecord& r, U8 m) {
    KES_RUN(GetFullProfileDetails, h, r, m);
}
I32 ScriptedEngine::PutFullProfileDetails(I32& h, ProfileRecord& r, U8 f) {
    KES_RUN(PutFullProfileDetails, h, r, f);
}
I32 ScriptedEngine::DeleteProfile(I32 h) { KES_RUN(DeleteProfile, h); }
I32 ScriptedEngine::ClientIsCompatibleWithProfile(I32& s, I32& p) {
    KES_RUN(ClientIsCompatibleWithProfile, s, p);
}
I32 ScriptedEngine::StartScan() { KES_RUN(StartScan); }
I32 ScriptedEngine::StopScan() { KES_RUN(StopScan); }
I32 ScriptedEngine::GetNewlyScannedClient(I32& k) { KES_RUN(GetNewlyScannedClient, k); }
I32 ScriptedEngine::StartProcessing() { KES_RUN(StartProcessing); }
I32 ScriptedEngine::StopProcessing() { KES_RUN(StopProcessing); }
I32 ScriptedEngine::GetClientStatus(I32& a, I32& b, QString& st, QString& sy, QString& pr,
                                    I32& k, I32& z) {
    KES_RUN(GetClientStatus, a, b, st, sy, pr, k, z);
}
I32 ScriptedEngine::signal_client_stop(I32 k) { KES_RUN(signal_client_stop, k); }
I32 ScriptedEngine::is_client_processing(I32 k) { KES_RUN(is_client_processing, k); }
I32 ScriptedEngine::anything_waiting() { KES_RUN(anything_waiting); }
// The handler takes QString&, so the const address is copied into a local. A handler's change to
// it goes no further than this copy.
I32 ScriptedEngine::WakeClient(const QString& address, I32& tag) {
    QString a = address;
    KES_RUN(WakeClient, a, tag);
}
I32 ScriptedEngine::GetNetworkBoots(const QDateTime& since, std::vector<NetworkBootSeen>& boots) {
    // boots is emptied before the call is recorded and before the handler runs, so a handler that
    // adds nothing leaves the caller with no boots.
    QDateTime t = since;
    boots.clear();
    KES_RUN(GetNetworkBoots, t, boots);
}
I32 ScriptedEngine::GetDisposalCertificates(I32 k, QStringList& files, QString& publicKeyFile) {
    // Both outputs are emptied first, so an empty handler, or one that sets only the status, gives
    // no files and no key.
    files.clear();
    publicKeyFile.clear();
    KES_RUN(GetDisposalCertificates, k, files, publicKeyFile);
}
I32 ScriptedEngine::GetClientFirmware(I32 k, QString& text) {
    // Emptied first, so a handler that does not write the text leaves the caller with an empty
    // one.
    text.clear();
    KES_RUN(GetClientFirmware, k, text);
}
I32 ScriptedEngine::NamedPipe(QString& b, U8& f) { KES_RUN(NamedPipe, b, f); }
I32 ScriptedEngine::Import(const QString& fileName, const ProgressCallback& progress) {
    // Only the file name is copied. The progress callback goes through by const reference, so a
    // handler can call it.
    QString f = fileName;
    KES_RUN(Import, f, progress);
}
I32 ScriptedEngine::Export(const QString& fileName, QString& buffer, I32& database, I32& result,
                           const ProgressCallback& progress) {
    QString f = fileName;
    KES_RUN(Export, f, buffer, database, result, progress);
}
I32 ScriptedEngine::GetStatusText(I32 status, QString& text) {
    KES_RUN(GetStatusText, status, text);
}
I32 ScriptedEngine::Search(const QString& keywords, U8& mode) {
    QString k = keywords;
    KES_RUN(Search, k, mode);
}
I32 ScriptedEngine::PCICodes(U8 mode, const QString& category, QString& code,
                             QString& description, I32& count, I32& index, I32& reserved) {
    // Only the category needs a copy. mode is a by-value parameter and already binds to the
    // handler's U8& as it is.
    QString c = category;
    KES_RUN(PCICodes, mode, c, code, description, count, index, reserved);
}

#undef KES_RUN

} // namespace kes::test
