// Makes a site for the start-up measure: under the data root given (the folder KESTRANE_HOME
// names), n systems (50,000 unless given) and 200 profiles stored through the built-in
// engine, each third system unassigned and the others spread over the profiles.
#include "localengine/localengine.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_site <data root> [systems]\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    // A second argument that is not a number gives 0 from toInt, so no systems are made.
    const int n = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 50000;
    constexpr int kProfiles = 200;
    kes::LocalEngine e(kes::LocalEngine::Options{root, {}});
    kes::SiteSettings s;
    if (e.GetINIFile(s) != 0) return 1;
    s.setSystemNameBase(QStringLiteral("PC"));
    if (e.PutINIFile(s) != 0 || e.OpenProfilesDatabase() != 0 || e.OpenClientsDatabase() != 0)
        return 1;
    std::vector<std::int32_t> profiles;
    for (int i = 0; i < kProfiles; ++i) {
        kes::ProfileRecord p;
        std::int32_t h = 0;
        // The handle h as left by these calls is kept in profiles for systems to point at.
        e.GetFullProfileDetails(h, p, kes::ProfileMode::New);
        p.setProfileName(QStringLiteral("Profile %1").arg(i));
        // Odd indices get type 1 and even ones type 5.
        p.setProfileType(i % 2 ? 1 : 5);
        if (e.PutFullProfileDetails(h, p, 0) != 0) return 1;
        profiles.push_back(h);
    }
    for (int i = 0; i < n; ++i) {
        kes::SystemRecord r;
        kes::SystemDiffRecord d;
        std::int32_t key = 0;
        std::uint8_t mode = kes::ClientMode::New;
        if (e.GetFullClientDetails(key, r, mode, d) != 0) return 1;
        // Example: i = 0 gives "PC-000001".
        r.setName(QStringLiteral("PC-%1").arg(i + 1, 6, 10, QChar(u'0')));
        // The address is i+1 as 12 upper-case hex digits, e.g. i = 254 gives "0000000000FF".
        r.setAddress(QStringLiteral("%1").arg(i + 1, 12, 16, QChar(u'0')).toUpper());
        // Example: i = 2 gives 15838, so "SN15838".
        r.setSerialNumber(QStringLiteral("SN%1").arg(i * 7919 % 1000003));
        r.setLocation(QStringLiteral("Building %1 floor %2").arg(i % 12).arg(i % 5));
        r.setContact(QStringLiteral("Desk %1").arg(i % 900));
        // Every index divisible by 3 gets -1; the others use profiles[i % 200], e.g. i = 205 uses
        // profiles[5].
        r.setProfileIndex(i % 3 ? profiles[std::size_t(i % kProfiles)] : -1);
        if (e.PutFullClientDetails(key, r, d) != 0) return 1;
    }
    // Both databases are saved once, after every record is put; any earlier return 1 skips this
    // save.
    if (e.SaveProfilesDatabase() != 0 || e.SaveClientsDatabase() != 0) return 1;
    return 0;
}
