/*
 * Mirrors the engine's records as five plain structs with one member per field. Compile-time
 * checks prove that each member sits at its expected offset, that each struct has its expected
 * total size and that no byte is unnamed padding. The PaddingNNNN members fill the gaps that
 * natural alignment opens before a 16- or 32-bit member and at the end of a struct, so every byte
 * of every struct is a named member. Because of this, engine/records.h can memcpy an image into
 * one of these structs, write it back unchanged and compare two records with memcmp.
 */
#pragma once
// Byte layouts of the records exchanged with the engine.
//
// Each layout is a plain struct with natural alignment whose padding is spelled out as
// named members, so that the struct has no hidden padding (checked below with
// std::has_unique_object_representations) and its image is exactly the engine's bytes.
// Every offset and size is checked against the engine's published layout. Integers are
// little-endian, which is the byte order of every platform this builds for (checked).
// Members named EngineNNNN or ReservedNN belong to the engine or the profile wizard: the
// console never interprets them and hands them back exactly as it got them.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kes {

// Multi-byte members such as DiskSize, LastUpdate and ParamHandles are read in place with no byte
// swapping, so a big-endian target stops the build here instead of misreading them.
static_assert(std::endian::native == std::endian::little,
              "record images are little-endian and mapped directly");

// One managed PC (6,156 bytes).
struct SystemRecordLayout {
    std::uint8_t Status;
    std::uint8_t LastUpdateValid;
    // Address and Engine0028 together fill bytes 2 to 29, so Name begins at 30; the offset checks
    // below fix both widths.
    char Address[26];
    char Engine0028[2];
    char Name[32];
    std::uint8_t Disabled;
    std::uint8_t BiosUpdate;
    std::uint8_t CmosUpdate;
    std::uint8_t MaintUpdate;
    std::uint8_t RunDiagnostics;
    char BiosPassword[32];
    char NewBiosPassword[32];
    char PowerOnPasswordKeys[32];
    std::uint8_t NewBiosPasswordLength;
    char SerialNumber[32];
    char Model[32];
    char Location[512];
    char Contact[512];
    char Comment[512];
    // Comment ends at 1764, an even offset, so these 16-bit members need no padding before them.
    std::int16_t Engine1764;
    std::int16_t Engine1766;
    char NetworkCard[30];
    char Video[30];
    std::int16_t RamSize;
    // RamSize ends at 1830, but the 32-bit DiskSize needs an offset divisible by 4, so these two
    // bytes move it to 1832.
    std::uint8_t Padding1830[2];
    std::int32_t DiskSize;
    std::int16_t Engine1836;
    // Same reason: Engine1836 ends at 1838 and the 32-bit ProfileIndex must start at 1840.
    std::uint8_t Padding1838[2];
    std::int32_t ProfileIndex;
    char PersonalityFile[512];
    std::uint8_t ResetOnSave;
    std::uint8_t Mark;
    // ResetOnSave and Mark end at 2358; these two bytes align LastUpdate to 2360.
    std::uint8_t Padding2358[2];
    // Six 32-bit values, 24 bytes from 2360 to 2383; records.cpp reads element 5 as the year and
    // element 0 as the second.
    std::int32_t LastUpdate[6]; // second, minute, hour, day, month, year
    std::int32_t Engine2384[3];
    // SystemDiffLayout's Flags bytes 54 and 55 hold one difference bit per bit of this field; at
    // 2396 it is even-aligned without padding.
    std::int16_t ChangeFlags;
    char PreviousName[32];
    char PreviousAddress[26];
    std::uint8_t Engine2456[2];
    char BiosUpdateFile[256];
    char EcUpdateFile[224];
    char EcLevel[31];
    std::uint8_t EcUpdate;
    char BiosLevel[20];
    std::uint8_t BiosLanguage;
    char CmosFile[512];
    // CmosFile runs from 2991 to 3502, so one byte brings the 32-bit Engine3504 to 3504.
    std::uint8_t Padding3503[1];
    std::int32_t Engine3504;
    char MaintFile[512];
    char DiagnosticsFile[64];
    // Two 64-byte entries, 128 bytes from 4084 to 4211, reachable only through the raw Engine4084
    // accessor.
    char Engine4084[2][64];
    std::int16_t BiosPasswordCrc;
    std::uint8_t ForcedRestart;
    std::uint8_t ScheduleWhen;
    std::uint8_t ScheduleUse;
    std::uint8_t ScheduleDay;
    std::uint8_t Clock24Hour;
    // Clock24Hour sits at 4218; one byte puts the 16-bit ScheduleDayOfWeek at the even offset
    // 4220.
    std::uint8_t Padding4219[1];
    std::int16_t ScheduleDayOfWeek;
    std::int16_t ScheduleHour;
    std::int16_t ScheduleMinute;
    // 24 text fields of 50 bytes each, 1,200 bytes from 4226 to 5425; SystemRecord::ParameterCount
    // must stay 24 to match.
    char ParameterValues[24][50];
    std::uint8_t NotZORBControlled;
    std::uint8_t BootProtocol;
    // Kept in dotted order with element 0 leftmost, unlike
    // SiteSettingsLayout::WakeBroadcastAddress.
    std::uint8_t SubnetAddress[4];
    char RequestedProfileName[64];
    char RequestedProfileDate[18];
    std::uint8_t RaidDetected;
    std::uint8_t KovaUpdate;
    std::uint8_t KovaOperation;
    std::uint8_t ServiceProcessor;
    std::uint8_t ServiceProcessorType;
    char ServiceProcessorFile[512];
    char PowerOnPassword[32];
    char Engine6063[32];
    // Engine6063 ends at 6095; one byte puts the 16-bit PowerOnPasswordCrc at 6096.
    std::uint8_t Padding6095[1];
    std::int16_t PowerOnPasswordCrc;
    std::uint8_t Engine6098[2];
    char Engine6100[52];
    std::uint8_t Engine6152;
    // Engine6152 ends at 6153. The struct's 4-byte alignment, set by its 32-bit members, rounds
    // its size up to 6156, and these three bytes name that tail.
    std::uint8_t Padding6153[3];
};

// Per-field difference flags of a multi-system edit (144 bytes).
struct SystemDiffLayout {
    // One byte per field, 0 or 1 when set through setFlag; bytes 54 and 55 together form the
    // 16-bit ChangeFlags difference set, low byte first.
    std::uint8_t Flags[122];
    // The struct has only byte members, so it aligns to 1 and 122 + 22 gives exactly 144 bytes
    // with no tail.
    char Engine0122[22];
};

// One deployment job definition (6,280 bytes). The six parameter arrays hold 32-bit
// string handles (see ProfileRecord).
struct ProfileRecordLayout {
    std::uint8_t RecordAction;
    char Reserved1[14];
    std::uint8_t ProfileType;
    char ProfileName[64];
    std::int16_t Reserved4;
    std::int16_t Reserved5;
    char RequiredAdapter[30];
    char RequiredVideo[30];
    std::int16_t MinRamMB;
    // MinRamMB occupies 144 and 145; two bytes align the 32-bit MinDiskMB to 148.
    std::uint8_t Padding0146[2];
    std::int32_t MinDiskMB;
    std::int16_t Reserved10;
    std::uint8_t PreloadEnabled;
    std::uint8_t NeedsPersonalisation;
    std::int16_t OsCode;
    char Reserved14[512];
    char PreloadImageFile[512];
    char AnswerFile[512];
    char ImageFile[512];
    char AppInstallFile[512];
    char DistSharePoint[512];
    char ServerPath[96];
    char Reserved21[32];
    char Reserved22[32];
    char DosImageFile[32];
    std::int16_t Reserved24;
    char Description[512];
    char Reserved26[512];
    char Reserved27[1024];
    char ServerPathShort[32];
    std::uint8_t CreatesCloneImage;
    // CreatesCloneImage sits at 5504; three bytes align the 32-bit handle array to 5508.
    std::uint8_t Padding5505[3];
    // Indexed [ParamArray][index], 6 × 24 × 4 = 576 bytes from 5508 to 6083. Each element is 0 or
    // the slot + 1 handle that ProfileRecord assigns, never an address.
    std::uint32_t ParamHandles[6][24];
    std::uint8_t AssignWizardEnabled;
    std::uint8_t PowerRestoreBackup;
    std::uint8_t Reserved38;
    std::uint8_t Reserved39;
    std::uint8_t RaidRequired;
    std::uint8_t WizardCreated;
    char LanguageCode[4];
    // 183 bytes from 6094 to 6276.
    char Reserved43[183];
    // Rounds the size from 6277 up to 6280, the next multiple of the struct's 4-byte alignment.
    std::uint8_t Padding6277[3];
};

// The listing record of one profile (66 bytes).
struct ProfileSkeletonLayout {
    // The struct has only byte members, so it aligns to 1 and 64 + 1 + 1 gives 66 bytes with no
    // tail padding.
    char ProfileName[64];
    std::uint8_t ProfileType;
    std::uint8_t CreatesCloneImage;
};

// The site settings (3,588 bytes).
struct SiteSettingsLayout {
    char Engine01[32];
    std::uint8_t Engine02;
    std::uint8_t Engine03;
    std::uint8_t Engine04;
    // Engine01 through Engine05 cover bytes 0 to 47, so ProcessingLimit lands on the even offset
    // 48 without padding.
    char Engine05[13];
    std::int16_t ProcessingLimit;
    std::int16_t AdminPasswordCheck;
    char AdminPassword[32];
    char Engine09[32];
    char SystemNameBase[32];
    char ServerName[96];
    char PromptContact[512];
    char PromptLocation[512];
    char PromptComments[512];
    char EditorPath[512];
    std::uint8_t Engine16;
    std::uint8_t TokenRingFlag;
    // TokenRingFlag ends at 2294; two bytes align the 32-bit PromptTimeout to 2296.
    std::uint8_t Padding2294[2];
    std::int32_t PromptTimeout;
    std::int32_t ProcessTimeout;
    std::uint8_t ShowAboutAtStartup;
    std::uint8_t SiteLabelMode;
    std::uint8_t WakeOnLanEnabled;
    std::uint8_t StellixEnabled;
    char StellixUserId[64];
    char StellixPassword[64];
    std::uint8_t ScheduleAtDayTime;
    std::uint8_t ScheduleOnDay;
    std::uint8_t Clock24Hour;
    // Clock24Hour sits at 2438; one byte puts the 16-bit ScheduleDay at 2440.
    std::uint8_t Padding2439[1];
    std::int16_t ScheduleDay;
    std::int16_t ScheduleHour;
    std::int16_t ScheduleMinute;
    char Engine32[58];
    std::uint8_t Engine33;
    std::uint8_t Engine34;
    // Engine33 and Engine34 fill 2504 and 2505, so these four 16-bit members start at the even
    // offset 2506 and end at 2513.
    std::int16_t Engine35;
    std::int16_t Engine36;
    std::int16_t Engine37;
    std::int16_t Engine38;
    std::uint8_t Engine39;
    char ServerDirectoryB[256];
    char Engine41[32];
    std::uint8_t Engine42;
    char Engine43[16];
    std::uint8_t Engine44;
    char DdeApplication[18];
    char DdeTopic[26];
    char DdeItem[66];
    std::uint8_t Engine48;
    std::uint8_t Engine49;
    std::uint8_t ProtocolChoiceA;
    std::uint8_t ProtocolChoiceB;
    std::uint8_t Engine52;
    char Engine53[32];
    // Engine53 ends at 2968, which is already divisible by 4, so this 32-bit member needs no
    // padding.
    std::int32_t Engine54;
    std::uint8_t WakeBroadcastAddress[4]; // element 3 is the leftmost octet of the dotted form
    std::uint8_t AutoAssign;
    std::uint8_t Engine57;
    std::uint8_t NewProfileUsesNotebook;
    char Engine59[94];
    char ServerDirectoryA[512];
    // ServerDirectoryA ends at 3585; three bytes round the size up to 3588, a multiple of 4.
    std::uint8_t Padding3585[3];
};

// Each use asserts one member's offset, and #L and #F turn the names into the failure message, for
// example "SystemRecordLayout::Name offset". offsetof is well-defined here because the structs are
// standard-layout.
#define KES_AT(L, F, OFF) static_assert(offsetof(L, F) == (OFF), #L "::" #F " offset")

// clang-format off
KES_AT(SystemRecordLayout, Status, 0);            KES_AT(SystemRecordLayout, LastUpdateValid, 1);
// Padding members have no offset check of their own: their place follows from the checked members
// around them and from the size checks below.
KES_AT(SystemRecordLayout, Address, 2);           KES_AT(SystemRecordLayout, Engine0028, 28);
KES_AT(SystemRecordLayout, Name, 30);             KES_AT(SystemRecordLayout, Disabled, 62);
KES_AT(SystemRecordLayout, BiosUpdate, 63);       KES_AT(SystemRecordLayout, CmosUpdate, 64);
KES_AT(SystemRecordLayout, MaintUpdate, 65);      KES_AT(SystemRecordLayout, RunDiagnostics, 66);
KES_AT(SystemRecordLayout, BiosPassword, 67);     KES_AT(SystemRecordLayout, NewBiosPassword, 99);
KES_AT(SystemRecordLayout, PowerOnPasswordKeys, 131);
KES_AT(SystemRecordLayout, NewBiosPasswordLength, 163);
KES_AT(SystemRecordLayout, SerialNumber, 164);    KES_AT(SystemRecordLayout, Model, 196);
KES_AT(SystemRecordLayout, Location, 228);        KES_AT(SystemRecordLayout, Contact, 740);
KES_AT(SystemRecordLayout, Comment, 1252);        KES_AT(SystemRecordLayout, Engine1764, 1764);
KES_AT(SystemRecordLayout, Engine1766, 1766);     KES_AT(SystemRecordLayout, NetworkCard, 1768);
KES_AT(SystemRecordLayout, Video, 1798);          KES_AT(SystemRecordLayout, RamSize, 1828);
KES_AT(SystemRecordLayout, DiskSize, 1832);       KES_AT(SystemRecordLayout, Engine1836, 1836);
KES_AT(SystemRecordLayout, ProfileIndex, 1840);   KES_AT(SystemRecordLayout, PersonalityFile, 1844);
KES_AT(SystemRecordLayout, ResetOnSave, 2356);    KES_AT(SystemRecordLayout, Mark, 2357);
KES_AT(SystemRecordLayout, LastUpdate, 2360);     KES_AT(SystemRecordLayout, Engine2384, 2384);
KES_AT(SystemRecordLayout, ChangeFlags, 2396);    KES_AT(SystemRecordLayout, PreviousName, 2398);
KES_AT(SystemRecordLayout, PreviousAddress, 2430); KES_AT(SystemRecordLayout, Engine2456, 2456);
KES_AT(SystemRecordLayout, BiosUpdateFile, 2458); KES_AT(SystemRecordLayout, EcUpdateFile, 2714);
KES_AT(SystemRecordLayout, EcLevel, 2938);        KES_AT(SystemRecordLayout, EcUpdate, 2969);
KES_AT(SystemRecordLayout, BiosLevel, 2970);      KES_AT(SystemRecordLayout, BiosLanguage, 2990);
KES_AT(SystemRecordLayout, CmosFile, 2991);       KES_AT(SystemRecordLayout, Engine3504, 3504);
KES_AT(SystemRecordLayout, MaintFile, 3508);      KES_AT(SystemRecordLayout, DiagnosticsFile, 4020);
KES_AT(SystemRecordLayout, Engine4084, 4084);     KES_AT(SystemRecordLayout, BiosPasswordCrc, 4212);
KES_AT(SystemRecordLayout, ForcedRestart, 4214);  KES_AT(SystemRecordLayout, ScheduleWhen, 4215);
KES_AT(SystemRecordLayout, ScheduleUse, 4216);    KES_AT(SystemRecordLayout, ScheduleDay, 4217);
KES_AT(SystemRecordLayout, Clock24Hour, 4218);    KES_AT(SystemRecordLayout, ScheduleDayOfWeek, 4220);
KES_AT(SystemRecordLayout, ScheduleHour, 4222);   KES_AT(SystemRecordLayout, ScheduleMinute, 4224);
KES_AT(SystemRecordLayout, ParameterValues, 4226); KES_AT(SystemRecordLayout, NotZORBControlled, 5426);
KES_AT(SystemRecordLayout, BootProtocol, 5427);   KES_AT(SystemRecordLayout, SubnetAddress, 5428);
KES_AT(SystemRecordLayout, RequestedProfileName, 5432);
KES_AT(SystemRecordLayout, RequestedProfileDate, 5496);
KES_AT(SystemRecordLayout, RaidDetected, 5514);   KES_AT(SystemRecordLayout, KovaUpdate, 5515);
KES_AT(SystemRecordLayout, KovaOperation, 5516);  KES_AT(SystemRecordLayout, ServiceProcessor, 5517);
KES_AT(SystemRecordLayout, ServiceProcessorType, 5518);
KES_AT(SystemRecordLayout, ServiceProcessorFile, 5519);
KES_AT(SystemRecordLayout, PowerOnPassword, 6031); KES_AT(SystemRecordLayout, Engine6063, 6063);
KES_AT(SystemRecordLayout, PowerOnPasswordCrc, 6096); KES_AT(SystemRecordLayout, Engine6098, 6098);
KES_AT(SystemRecordLayout, Engine6100, 6100);     KES_AT(SystemRecordLayout, Engine6152, 6152);

KES_AT(SystemDiffLayout, Flags, 0);               KES_AT(SystemDiffLayout, Engine0122, 122);

KES_AT(ProfileRecordLayout, RecordAction, 0);     KES_AT(ProfileRecordLayout, Reserved1, 1);
KES_AT(ProfileRecordLayout, ProfileType, 15);     KES_AT(ProfileRecordLayout, ProfileName, 16);
KES_AT(ProfileRecordLayout, Reserved4, 80);       KES_AT(ProfileRecordLayout, Reserved5, 82);
KES_AT(ProfileRecordLayout, RequiredAdapter, 84); KES_AT(ProfileRecordLayout, RequiredVideo, 114);
KES_AT(ProfileRecordLayout, MinRamMB, 144);       KES_AT(ProfileRecordLayout, MinDiskMB, 148);
KES_AT(ProfileRecordLayout, Reserved10, 152);     KES_AT(ProfileRecordLayout, PreloadEnabled, 154);
KES_AT(ProfileRecordLayout, NeedsPersonalisation, 155);
KES_AT(ProfileRecordLayout, OsCode, 156);         KES_AT(ProfileRecordLayout, Reserved14, 158);
KES_AT(ProfileRecordLayout, PreloadImageFile, 670); KES_AT(ProfileRecordLayout, AnswerFile, 1182);
KES_AT(ProfileRecordLayout, ImageFile, 1694);     KES_AT(ProfileRecordLayout, AppInstallFile, 2206);
KES_AT(ProfileRecordLayout, DistSharePoint, 2718); KES_AT(ProfileRecordLayout, ServerPath, 3230);
KES_AT(ProfileRecordLayout, Reserved21, 3326);    KES_AT(ProfileRecordLayout, Reserved22, 3358);
KES_AT(ProfileRecordLayout, DosImageFile, 3390);  KES_AT(ProfileRecordLayout, Reserved24, 3422);
KES_AT(ProfileRecordLayout, Description, 3424);   KES_AT(ProfileRecordLayout, Reserved26, 3936);
KES_AT(ProfileRecordLayout, Reserved27, 4448);    KES_AT(ProfileRecordLayout, ServerPathShort, 5472);
KES_AT(ProfileRecordLayout, CreatesCloneImage, 5504);
KES_AT(ProfileRecordLayout, ParamHandles, 5508);
KES_AT(ProfileRecordLayout, AssignWizardEnabled, 6084);
KES_AT(ProfileRecordLayout, PowerRestoreBackup, 6085);
KES_AT(ProfileRecordLayout, Reserved38, 6086);    KES_AT(ProfileRecordLayout, Reserved39, 6087);
KES_AT(ProfileRecordLayout, RaidRequired, 6088);  KES_AT(ProfileRecordLayout, WizardCreated, 6089);
KES_AT(ProfileRecordLayout, LanguageCode, 6090);  KES_AT(ProfileRecordLayout, Reserved43, 6094);

KES_AT(ProfileSkeletonLayout, ProfileName, 0);    KES_AT(ProfileSkeletonLayout, ProfileType, 64);
KES_AT(ProfileSkeletonLayout, CreatesCloneImage, 65);

KES_AT(SiteSettingsLayout, Engine01, 0);          KES_AT(SiteSettingsLayout, Engine02, 32);
KES_AT(SiteSettingsLayout, Engine03, 33);         KES_AT(SiteSettingsLayout, Engine04, 34);
KES_AT(SiteSettingsLayout, Engine05, 35);         KES_AT(SiteSettingsLayout, ProcessingLimit, 48);
KES_AT(SiteSettingsLayout, AdminPasswordCheck, 50); KES_AT(SiteSettingsLayout, AdminPassword, 52);
KES_AT(SiteSettingsLayout, Engine09, 84);         KES_AT(SiteSettingsLayout, SystemNameBase, 116);
KES_AT(SiteSettingsLayout, ServerName, 148);      KES_AT(SiteSettingsLayout, PromptContact, 244);
KES_AT(SiteSettingsLayout, PromptLocation, 756);  KES_AT(SiteSettingsLayout, PromptComments, 1268);
KES_AT(SiteSettingsLayout, EditorPath, 1780);     KES_AT(SiteSettingsLayout, Engine16, 2292);
KES_AT(SiteSettingsLayout, TokenRingFlag, 2293);  KES_AT(SiteSettingsLayout, PromptTimeout, 2296);
KES_AT(SiteSettingsLayout, ProcessTimeout, 2300); KES_AT(SiteSettingsLayout, ShowAboutAtStartup, 2304);
KES_AT(SiteSettingsLayout, SiteLabelMode, 2305);  KES_AT(SiteSettingsLayout, WakeOnLanEnabled, 2306);
KES_AT(SiteSettingsLayout, StellixEnabled, 2307); KES_AT(SiteSettingsLayout, StellixUserId, 2308);
KES_AT(SiteSettingsLayout, StellixPassword, 2372); KES_AT(SiteSettingsLayout, ScheduleAtDayTime, 2436);
KES_AT(SiteSettingsLayout, ScheduleOnDay, 2437);  KES_AT(SiteSettingsLayout, Clock24Hour, 2438);
KES_AT(SiteSettingsLayout, ScheduleDay, 2440);    KES_AT(SiteSettingsLayout, ScheduleHour, 2442);
KES_AT(SiteSettingsLayout, ScheduleMinute, 2444); KES_AT(SiteSettingsLayout, Engine32, 2446);
KES_AT(SiteSettingsLayout, Engine33, 2504);       KES_AT(SiteSettingsLayout, Engine34, 2505);
KES_AT(SiteSettingsLayout, Engine35, 2506);       KES_AT(SiteSettingsLayout, Engine36, 2508);
KES_AT(SiteSettingsLayout, Engine37, 2510);       KES_AT(SiteSettingsLayout, Engine38, 2512);
KES_AT(SiteSettingsLayout, Engine39, 2514);       KES_AT(SiteSettingsLayout, ServerDirectoryB, 2515);
KES_AT(SiteSettingsLayout, Engine41, 2771);       KES_AT(SiteSettingsLayout, Engine42, 2803);
KES_AT(SiteSettingsLayout, Engine43, 2804);       KES_AT(SiteSettingsLayout, Engine44, 2820);
KES_AT(SiteSettingsLayout, DdeApplication, 2821); KES_AT(SiteSettingsLayout, DdeTopic, 2839);
KES_AT(SiteSettingsLayout, DdeItem, 2865);        KES_AT(SiteSettingsLayout, Engine48, 2931);
KES_AT(SiteSettingsLayout, Engine49, 2932);       KES_AT(SiteSettingsLayout, ProtocolChoiceA, 2933);
KES_AT(SiteSettingsLayout, ProtocolChoiceB, 2934); KES_AT(SiteSettingsLayout, Engine52, 2935);
KES_AT(SiteSettingsLayout, Engine53, 2936);       KES_AT(SiteSettingsLayout, Engine54, 2968);
KES_AT(SiteSettingsLayout, WakeBroadcastAddress, 2972);
KES_AT(SiteSettingsLayout, AutoAssign, 2976);     KES_AT(SiteSettingsLayout, Engine57, 2977);
KES_AT(SiteSettingsLayout, NewProfileUsesNotebook, 2978);
KES_AT(SiteSettingsLayout, Engine59, 2979);       KES_AT(SiteSettingsLayout, ServerDirectoryA, 3073);
// clang-format on

#undef KES_AT

// These catch tail padding that the offset checks cannot see. SystemRecordLayout's last checked
// member is at 6152, and only the 6156 check confirms the three-byte tail.
static_assert(sizeof(SystemRecordLayout) == 6156);
static_assert(sizeof(SystemDiffLayout) == 144);
static_assert(sizeof(ProfileRecordLayout) == 6280);
static_assert(sizeof(ProfileSkeletonLayout) == 66);
static_assert(sizeof(SiteSettingsLayout) == 3588);

// No hidden padding: every byte of each image is a named member.
static_assert(std::has_unique_object_representations_v<SystemRecordLayout>);
// These fail as soon as any gap is left unnamed. They also let RecordImage compare records with
// memcmp, since equal member values then mean equal bytes.
static_assert(std::has_unique_object_representations_v<SystemDiffLayout>);
static_assert(std::has_unique_object_representations_v<ProfileRecordLayout>);
static_assert(std::has_unique_object_representations_v<ProfileSkeletonLayout>);
static_assert(std::has_unique_object_representations_v<SiteSettingsLayout>);

// Required by the memcpy into and out of the image that RecordImage performs.
static_assert(std::is_trivially_copyable_v<SystemRecordLayout> &&
              std::is_trivially_copyable_v<ProfileRecordLayout> &&
              std::is_trivially_copyable_v<SiteSettingsLayout>);

} // namespace kes
