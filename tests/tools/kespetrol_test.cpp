// The wake tool: the address rules, the list's limit, reading address files, the wake timer's
// passes, the panel's sources and states, and the scan's hand-over of new systems.
#include "console/kessite.h"
#include "support/fifo.h"
#include "support/gui/siteroad.h"
#include "support/privatebus.h"
#include "tools/kespetrol.h"
#include "tools/wakelist.h"

#include "support/gui/treerows.h"
#include <QCoreApplication>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTreeView>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

namespace kes {

// A program on the D-Bus offering addresses as a text property.
class RoomService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.lab.Room")
    Q_PROPERTY(QString Macs READ macs)
public:
    // Backs the exported Macs property, so a property read over the bus returns the current text.
    QString macs() const { return text; }
    // Changes the text and sends the standard properties-changed signal from /room carrying the
    // new value, so a watching connection learns of it without reading the property again.
    void announce(QDBusConnection& bus, const QString& value) {
        text = value;
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/room"), QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("PropertiesChanged"));
        signal << QStringLiteral("org.lab.Room") << QVariantMap{{QStringLiteral("Macs"), value}}
               << QStringList();
        bus.send(signal);
    }
    // The starting value, which the tool reads once when the link is made.
    QString text = QStringLiteral("\"0011223344AA, AABBCCDDEEFF");
};

namespace {

using I32 = std::int32_t;

// Collects the entry addresses in list order, so tests compare order as well as content.
QStringList addresses(const WakeList& list) {
    QStringList out;
    for (const WakeEntry& e : list.entries())
        out << e.address;
    return out;
}

// The n-th address of a run of distinct ones.
QString nth(int n) {
    // Puts 02 in front of n written as ten zero-padded upper-case hex digits, giving a
    // twelve-digit address: nth(255) is "0200000000FF". Because every such address starts with 02,
    // none equals the 00A0C9 system addresses used below.
    return QStringLiteral("02%1").arg(n, 10, 16, QChar(u'0')).toUpper();
}

// ---- Parsing ----------------------------------------------------------------------------------

TEST(WakeRules, ParseAddressesTable) {
    using F = SeparatorsFrom;
    // One row of the table: the text to parse, where separators start counting, and the addresses
    // expected in order.
    struct Case {
        const char* text;
        F from;
        QStringList expected;
    };
    const QString a = QStringLiteral("0011223344AA"), b = QStringLiteral("AABBCCDDEEFF");
    const Case cases[] = {
        // The same address in two cases, comma-separated: one entry, upper case.
        {"0011223344aa,0011223344AA", F::SecondCharacter, {a}},
        // 11 and 13 digits, and a "G", are skipped silently.
        {"0011223344A 0011223344AAB 00112233445G", F::SecondCharacter, {}},
        // A separator in the first position stays for typed and linked text ...
        {"\"0011223344AA", F::SecondCharacter, {}},
        {"\t0011223344AA", F::SecondCharacter, {}},
        {",0011223344AA", F::SecondCharacter, {}},
        // ... and separates in file text.
        {"\"0011223344AA", F::FirstCharacter, {a}},
        {"\t0011223344AA", F::FirstCharacter, {a}},
        // The space always separates; so does a separator from the second character on.
        {" 0011223344AA", F::SecondCharacter, {a}},
        {"x,0011223344AA", F::SecondCharacter, {a}},
        // Every separator.
        {"0011223344AA,AABBCCDDEEFF'0011223344AA\"aabbccddeeff/0011223344AA\\AABBCCDDEEFF\t"
         "0011223344AA\rAABBCCDDEEFF\n",
         F::FirstCharacter,
         {a, b}},
        // Other punctuation is part of the word.
        {"00-11-22-33-44-AA 0011223344AA; :AABBCCDDEEFF", F::FirstCharacter, {}},
        // Order of first appearance.
        {"aabbccddeeff 0011223344aa AABBCCDDEEFF", F::SecondCharacter, {b, a}},
        {"", F::SecondCharacter, {}},
        {"   ", F::FirstCharacter, {}},
    };
    // Each case gets a fresh list, and every parse returns true because none of them reaches the
    // list's limit.
    for (const Case& c : cases) {
        WakeList list;
        EXPECT_TRUE(ParseAddresses(QString::fromLatin1(c.text), c.from, list));
        EXPECT_EQ(addresses(list), c.expected) << c.text;
    }
    // Characters outside ASCII never make an address (full-width digits, dotless i).
    WakeList list;
    // Both words are twelve characters whose last one is not ASCII, so neither is taken.
    ParseAddresses(QStringLiteral("0011223344A\uFF21 0011223344A\u0131"), F::FirstCharacter, list);
    EXPECT_EQ(list.count(), 0);
}

// Lower-case hex is rejected here, although parsing upper-cases words before adding them, as the
// first table row shows.
TEST(WakeRules, AnAddressIsTwelveUpperCaseHexDigits) {
    EXPECT_TRUE(isWakeAddress(u"0123456789AB"));
    EXPECT_TRUE(isWakeAddress(u"CDEF01234567"));
    EXPECT_FALSE(isWakeAddress(u"0123456789ab"));
    EXPECT_FALSE(isWakeAddress(u"0123456789A"));
    EXPECT_FALSE(isWakeAddress(u"0123456789ABC"));
    EXPECT_FALSE(isWakeAddress(u"0123456789AG"));
}

// ---- The list -----------------------------------------------------------------------------------

TEST(WakeList, TheTenThousandFirstAddressStopsTheParse) {
    // The text holds two addresses more than the limit; the parse stops at the first one that does
    // not fit, so the handler runs once and the last address is never reached.
    WakeList list;
    int full = 0;
    list.setFullHandler([&] { ++full; });
    QString text;
    for (int i = 0; i < kMaxWakeAddresses + 2; ++i)
        text += nth(i) + u' ';
    EXPECT_FALSE(ParseAddresses(text, SeparatorsFrom::FirstCharacter, list));
    EXPECT_EQ(list.count(), kMaxWakeAddresses);
    EXPECT_EQ(full, 1); // the parse stopped at the first that did not fit
    EXPECT_TRUE(list.contains(nth(kMaxWakeAddresses - 1)));
    EXPECT_FALSE(list.contains(nth(kMaxWakeAddresses)));
    // A listed address still goes on quietly; a new one stops again.
    EXPECT_TRUE(list.AddAddress(nth(0), 0));
    EXPECT_FALSE(list.AddAddress(nth(kMaxWakeAddresses + 5), 0));
    EXPECT_EQ(full, 2);
}

TEST(WakeList, RemovingKeepsTheLookupInStep) {
    // Tags 100 to 105 follow the rows, so a removal that shifted tags against addresses would
    // show.
    WakeList list;
    int lastCount = -1;
    QObject::connect(&list, &WakeList::countChanged, [&](int c) { lastCount = c; });
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(list.AddAddress(nth(i), I32(100 + i)));
    // Row 1 is named twice and row 99 does not exist; rows 1, 2 and 4 go, leaving rows 0, 3 and 5
    // with tags 100, 103 and 105.
    list.removeRows({4, 1, 1, 2, 99});
    EXPECT_EQ(addresses(list), (QStringList{nth(0), nth(3), nth(5)}));
    EXPECT_EQ(list.at(1).tag, 103);
    EXPECT_EQ(lastCount, 3);
    EXPECT_FALSE(list.contains(nth(1)));
    // A removed address must be gone from the lookup as well, or adding it again would be refused
    // as a duplicate.
    ASSERT_TRUE(list.AddAddress(nth(1), 0));
    EXPECT_EQ(list.count(), 4);
    // Clearing empties the lookup too and signals a count of zero.
    list.clear();
    EXPECT_EQ(lastCount, 0);
    EXPECT_FALSE(list.contains(nth(0)));
}

// ---- Address files
// --------------------------------------------------------------------------------

class AddressFile : public ::testing::Test {
protected:
    // Each call writes a new file, f1.txt, f2.txt and so on, in the temporary folder and returns
    // its path.
    QString write(const QByteArray& bytes) {
        const QString path = dir.filePath(QStringLiteral("f%1.txt").arg(++files));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    QTemporaryDir dir;
    int files = 0;
    WakeList list;
    // Counts calls to the list's full handler, installed before each test.
    int full = 0;
    void SetUp() override {
        list.setFullHandler([this] { ++full; });
    }
};

TEST_F(AddressFile, LinesSeparatorsAndTheByteOrderMark) {
    // Three leading bytes, then lines ending in CRLF or LF: a lower-case address, a quoted one
    // followed by a comma and a word, one after a tab, and an 11-digit and a 13-digit word that
    // are skipped.
    const QString path = write("\xEF\xBB\xBF"
                               "0011223344aa\r\n\"AABBCCDDEEFF\",junk\n\tFFEEDDCCBBAA\n"
                               "00112233445 0011223344AAB\n");
    EXPECT_EQ(readAddressFile(path, list), FileReadResult::Read);
    // The leading bytes do not stick to the first address, the quote and tab at a line's start
    // separate, and the junk word is dropped.
    EXPECT_EQ(addresses(list), (QStringList{"0011223344AA", "AABBCCDDEEFF", "FFEEDDCCBBAA"}));
}

TEST_F(AddressFile, AWordAcrossTwoBlocksAndAMegabyteLine) {
    // The spaces stop five bytes short of 64 KiB, so five of the twelve digits that follow fall
    // before that boundary and seven after it.
    QByteArray bytes(64 * 1024 - 5, ' ');
    bytes += "0011223344AA\n";         // spans the first block's end
    bytes += QByteArray(1 << 20, 'x'); // a 1 MB word, then an address on the same line
    bytes += ",AABBCCDDEEFF";          // no line end at all
    EXPECT_EQ(readAddressFile(write(bytes), list), FileReadResult::Read);
    // Neither the split nor the long line loses an address, and the last one counts without a line
    // end.
    EXPECT_EQ(addresses(list), (QStringList{"0011223344AA", "AABBCCDDEEFF"}));
}

TEST_F(AddressFile, BinaryAndUtf16AreReadErrorsKeepingWhatCameBefore) {
    QByteArray binary("0011223344AA\nAABBCCDDEEFF\n");
    // Eight bytes that are not text follow two good lines, then one more address.
    binary += QByteArray("\x7f"
                         "ELF\x02\x01\x00\x00",
                         8) +
              "FFEEDDCCBBAA\n";
    // The read fails at the non-text bytes, yet the addresses read before them stay and the one
    // after is never added.
    EXPECT_EQ(readAddressFile(write(binary), list), FileReadResult::Failed);
    EXPECT_EQ(addresses(list), (QStringList{"0011223344AA", "AABBCCDDEEFF"}));

    WakeList other;
    const QString text = QStringLiteral("112233445566\r\n");
    // Two leading bytes, then the text as two-byte units, so zero bytes sit between the
    // characters; the read fails without adding the address.
    QByteArray utf16("\xFF\xFE");
    utf16.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    EXPECT_EQ(readAddressFile(write(utf16), other), FileReadResult::Failed);
    EXPECT_EQ(other.count(), 0);

    // A missing path and a folder also fail rather than reading as empty.
    EXPECT_EQ(readAddressFile(dir.filePath(QStringLiteral("gone.txt")), other),
              FileReadResult::Failed);
    EXPECT_EQ(readAddressFile(dir.path(), other), FileReadResult::Failed); // a folder
}

// A FIFO or a device named as the address file is refused before anything is read: a FIFO
// nobody writes to would hold the console up, a device could be read without end.
TEST_F(AddressFile, AFifoOrADeviceIsRefusedUnread) {
    const QString fifo = dir.filePath(QStringLiteral("addresses.txt"));
    ASSERT_TRUE(test::makeFifo(QFile::encodeName(fifo).toStdString()));
    // Both the FIFO and a character device that never ends are tried; each must be refused as not
    // a file, with nothing added.
    for (const QString& path : {fifo, QStringLiteral("/dev/zero")}) {
        SCOPED_TRACE(path.toStdString());
        // Starts as Read so the check below can only pass if readAddressFile returned NotAFile.
        FileReadResult result = FileReadResult::Read;
        EXPECT_TRUE(test::runReleasingFifo(QFile::encodeName(fifo).toStdString(),
                                           [&] { result = readAddressFile(path, list); }))
            << "the read waited for a writer";
        EXPECT_EQ(result, FileReadResult::NotAFile);
        EXPECT_EQ(list.count(), 0);
    }
}

TEST_F(AddressFile, TwentyThousandAddressesStopAtTheLimit) {
    QByteArray bytes;
    // 20000 distinct addresses, more than the list holds; the read reports Stopped after a single
    // call to the full handler.
    for (int i = 0; i < 20000; ++i)
        bytes += nth(i).toLatin1() + "\r\n";
    EXPECT_EQ(readAddressFile(write(bytes), list), FileReadResult::Stopped);
    EXPECT_EQ(list.count(), kMaxWakeAddresses);
    EXPECT_EQ(full, 1);
}

TEST_F(AddressFile, FiftyMegabytesAreReadThrough) {
    // The writing happens in its own scope so the file is closed and flushed before the read.
    const QString path = dir.filePath(QStringLiteral("big.txt"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Each line is 100 bytes and a block is 10000 lines, so 50 blocks make 50000000 bytes of
        // non-addresses before the only address at the very end.
        const QByteArray line = QByteArray(99, 'z') + '\n';
        QByteArray block;
        for (int i = 0; i < 10000; ++i)
            block += line;
        for (int i = 0; i < 50; ++i)
            f.write(block);
        f.write("\nAABBCCDDEEFF\n");
    }
    EXPECT_EQ(readAddressFile(path, list), FileReadResult::Read);
    EXPECT_EQ(addresses(list), QStringList{"AABBCCDDEEFF"});
}

// ---- The wake timer -----------------------------------------------------------------------------

TEST(WakeAnimation, PassesFallOnTheFifthTickThenEveryThirtySixth) {
    // Drives the timer by hand for 200 ticks; a true tick() marks a wake pass, and the frame
    // written back is the picture to show.
    WakeAnimation animation;
    std::vector<int> passes, shown;
    for (int tick = 1; tick <= 200; ++tick) {
        int frame = -1;
        if (animation.tick(&frame)) passes.push_back(tick);
        if (tick <= 14) shown.push_back(frame);
    }
    // The first pass is tick 5 and each later one comes 36 ticks on: 5, 41, 77 and so on.
    EXPECT_EQ(passes, (std::vector<int>{5, 41, 77, 113, 149, 185}));
    // Frames run from 0 to 11 and start over, so ticks 13 and 14 show 0 and 1 again.
    EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1}));
}

// ---- The panel
// ------------------------------------------------------------------------------------

class ManualTicks : public TickSource {
public:
    // Keeps the handler the tool installs so fire() can call it.
    void setHandler(std::function<void()> tick) override { m_tick = std::move(tick); }
    void start() override { m_active = true; }
    void stop() override { m_active = false; }
    bool active() const override { return m_active; }
    // One timer event; nothing happens while the timer is off, as with a real timer.
    void fire(int times = 1) {
        for (int i = 0; i < times; ++i)
            if (m_active) m_tick();
    }

private:
    std::function<void()> m_tick;
    bool m_active = false;
};

const QString kTitle = QStringLiteral("Kestrane - Wake Systems");

// Builds a site with two systems, keys 11 and 12, and stored link fields, then opens a wake tool
// driven by ManualTicks on a bus that is not connected.
struct PetrolRoad : test::SiteRoad {
    PetrolRoad() {
        site.addSystem(11, -1, QStringLiteral("PC-11"), QStringLiteral("00A0C9000011"));
        site.addSystem(12, -1, QStringLiteral("PC-12"), QStringLiteral("00A0C9000012"));
        context->settings.setDdeApplication(QStringLiteral("org.lab.Hosts"));
        context->settings.setDdeTopic(QStringLiteral("/hosts"));
        context->settings.setDdeItem(QStringLiteral("org.lab.Hosts.Addresses"));
        open();
        // The raw pointer is kept before ownership moves into the tool, so tests can fire ticks
        // through it while the tool holds the source.
        auto manual = std::make_unique<ManualTicks>();
        ticks = manual.get();
        // A bus that is not connected: no linked application can be found.
        tool = std::make_unique<KesPetrol>(*context, *window, std::move(manual),
                                           QDBusConnection(QStringLiteral("kes-no-bus")));
        // Registering the tool with the window lets the window's scan hand new systems to it.
        window->setWakeTool(tool.get());
        tool->open();
    }
    // Finds a tool widget by object name and records a failure naming it if it is missing.
    template <class T> T* part(const char* name) const {
        T* found = tool->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Adds addresses the way a user would: choose the keyboard source, type, then press its OK.
    void type(const QString& text) {
        part<QRadioButton>("optPtrlTypeAddresses")->click();
        part<QLineEdit>("txtPtrlTypeAddresses")->setText(text);
        part<QPushButton>("cmdPtrlTypeOK")->click();
    }
    // Makes one string per WakeClient call from the from-th call on: the first argument up to its
    // first NUL, a slash, then the second argument, so "0011223344AA" with 0 becomes
    // "0011223344AA/0".
    QStringList woken(int from = 0) const {
        QStringList out;
        const auto calls = engine.callsOf(QStringLiteral("WakeClient"));
        for (std::size_t i = std::size_t(from); i < calls.size(); ++i)
            out << calls[i].args[0].toString().section(QChar(0), 0, 0) + u'/' +
                       QString::number(calls[i].args[1].toInt());
        return out;
    }
    QString count() const { return part<QLabel>("lblPtrlAddressCount")->text(); }

    ManualTicks* ticks = nullptr;
    std::unique_ptr<KesPetrol> tool;
};

TEST(KesPetrol, OpensIdleWithTheLinkFieldsOfTheSettings) {
    PetrolRoad road;
    KesPetrol& tool = *road.tool;
    EXPECT_EQ(tool.windowTitle(), kTitle);
    EXPECT_EQ(road.part<QPushButton>("cmdPtrlWake")->text(), QStringLiteral("Start &waking"));
    // With an empty list there is nothing to wake or remove, and the animation picture stays
    // hidden.
    EXPECT_FALSE(road.part<QPushButton>("cmdPtrlWake")->isEnabled());
    EXPECT_FALSE(road.part<QPushButton>("cmdPtrlRemove")->isEnabled());
    EXPECT_FALSE(road.part<QLabel>("imgPtrl")->isVisible());
    EXPECT_EQ(road.count(), QStringLiteral("0"));
    EXPECT_EQ(road.part<QLineEdit>("txtPtrlAppName")->text(), QStringLiteral("org.lab.Hosts"));
    EXPECT_EQ(road.part<QLineEdit>("txtPtrlAppName")->maxLength(), 17);
    EXPECT_EQ(road.part<QLineEdit>("txtPtrlAppTopic")->maxLength(), 25);
    EXPECT_EQ(road.part<QLineEdit>("txtPtrlLinkItem")->maxLength(), 65);
    EXPECT_EQ(road.part<QRadioButton>("optPtrlGetAddressesExt")->text(),
              QStringLiteral("D-Bus &linked application"));
    // Only the chosen source's fields are usable.
    EXPECT_FALSE(road.part<QLineEdit>("txtPtrlTypeAddresses")->isEnabled());
    // Switching to the file source enables Browse but not the file OK, since the path field is
    // empty, and disables the typed and linked fields.
    road.part<QRadioButton>("optPtrlReadAddressesFile")->click();
    EXPECT_TRUE(road.part<QPushButton>("cmdPtrlBrowse")->isEnabled());
    EXPECT_FALSE(road.part<QPushButton>("cmdPtrlFileOK")->isEnabled()); // no path yet
    EXPECT_FALSE(road.part<QLineEdit>("txtPtrlTypeAddresses")->isEnabled());
    EXPECT_FALSE(road.part<QLineEdit>("txtPtrlAppName")->isEnabled());
}

TEST(KesPetrol, KeyboardAddsClearsAndKeepsTheFirstCharacter) {
    PetrolRoad road;
    // The first word keeps its leading quote and is not an address, so the list holds the later
    // two words upper-cased, in typed order.
    road.type(QStringLiteral("\"0011223344AA, aabbccddeeff/0011223344aa"));
    EXPECT_EQ(addresses(road.tool->list()), (QStringList{"AABBCCDDEEFF", "0011223344AA"}));
    // A successful add clears the field, updates the count and enables Wake.
    EXPECT_EQ(road.part<QLineEdit>("txtPtrlTypeAddresses")->text(), QString());
    EXPECT_EQ(road.count(), QStringLiteral("2"));
    EXPECT_TRUE(road.part<QPushButton>("cmdPtrlWake")->isEnabled());
    // Nothing valid typed: no message for this source.
    road.type(QStringLiteral("nothing here"));
    EXPECT_TRUE(road.services.prompter.shown().empty());
}

TEST(KesPetrol, FileSourceAndItsMessages) {
    PetrolRoad road;
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.txt"));
    const QString empty = dir.filePath(QStringLiteral("empty.txt"));
    const QString binary = dir.filePath(QStringLiteral("binary.bin"));
    // Three files: one with a good address, one with text and no address, and one with an address
    // followed by a NUL and another byte.
    for (const auto& [path, bytes] : {std::pair{good, QByteArray("0011223344AA\n")},
                                      std::pair{empty, QByteArray("no addresses\n")},
                                      std::pair{binary, QByteArray("AABBCCDDEEFF\n\0\1", 15)}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    road.part<QRadioButton>("optPtrlReadAddressesFile")->click();
    // The empty list after a file without addresses.
    road.services.files.choose(empty);
    road.part<QPushButton>("cmdPtrlBrowse")->click();
    EXPECT_EQ(road.part<QLineEdit>("txtPtrlReadAddressesFile")->text(), empty);
    // Registers the message that this OK click must show, answered with Ok.
    road.services.prompter.expect(kTitle, QStringLiteral("No valid addresses were found."),
                                  Prompter::Ok);
    road.part<QPushButton>("cmdPtrlFileOK")->click();

    road.part<QLineEdit>("txtPtrlReadAddressesFile")->setText(good);
    road.part<QPushButton>("cmdPtrlFileOK")->click();
    EXPECT_EQ(road.count(), QStringLiteral("1"));

    const QString readError = QStringLiteral(
        "Error occurred while reading this file.  It may contain binary data.  File contents "
        "should be ASCII text.");
    road.services.prompter.expect(kTitle, readError, Prompter::Ok);
    road.part<QLineEdit>("txtPtrlReadAddressesFile")->setText(binary);
    road.part<QPushButton>("cmdPtrlFileOK")->click();
    // The binary file still adds the address before its NUL while reporting the read error.
    EXPECT_EQ(addresses(road.tool->list()), (QStringList{"0011223344AA", "AABBCCDDEEFF"}));

    // Removed between Browse and OK.
    QFile::remove(good);
    // A file removed after it was chosen gives the same read error, and the list keeps its two
    // entries.
    road.services.prompter.expect(kTitle, readError, Prompter::Ok);
    road.part<QLineEdit>("txtPtrlReadAddressesFile")->setText(good);
    road.part<QPushButton>("cmdPtrlFileOK")->click();
    EXPECT_EQ(road.count(), QStringLiteral("2"));
}

TEST(KesPetrol, AFifoAsTheAddressFileIsRefusedWithItsOwnMessage) {
    PetrolRoad road;
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("addresses.txt"));
    ASSERT_TRUE(test::makeFifo(QFile::encodeName(fifo).toStdString()));
    road.part<QRadioButton>("optPtrlReadAddressesFile")->click();
    road.part<QLineEdit>("txtPtrlReadAddressesFile")->setText(fifo);
    // A FIFO gets the not-a-file message built from its path, not the read error.
    road.services.prompter.expect(kTitle, notAFileText(fifo), Prompter::Ok);
    // The guard is set up before the click and finished after it; a true finish() means the click
    // waited for a writer.
    test::FifoGuard guard(QFile::encodeName(fifo).toStdString());
    road.part<QPushButton>("cmdPtrlFileOK")->click();
    EXPECT_FALSE(guard.finish()) << "the tool waited for a writer";
    EXPECT_EQ(road.count(), QStringLiteral("0"));
}

TEST(KesPetrol, WakePassesFallOnTheTicksAcrossStopAndStart) {
    PetrolRoad road;
    road.type(QStringLiteral("0011223344AA AABBCCDDEEFF"));
    QPushButton* wake = road.part<QPushButton>("cmdPtrlWake");
    wake->click();
    EXPECT_EQ(wake->text(), QStringLiteral("Stop &waking"));
    EXPECT_TRUE(road.part<QLabel>("imgPtrl")->isVisibleTo(road.tool.get()));
    // Ticks 1 to 4 wake nothing; the fifth wakes both addresses in list order, each with 0 as the
    // second argument.
    road.ticks->fire(4);
    EXPECT_TRUE(road.woken().isEmpty());
    road.ticks->fire();
    EXPECT_EQ(road.woken(), (QStringList{"0011223344AA/0", "AABBCCDDEEFF/0"}));
    // Ticks 6 to 40 pass without waking; tick 41 is the second pass.
    road.ticks->fire(35);
    EXPECT_EQ(road.woken().size(), 2);
    road.ticks->fire();
    EXPECT_EQ(road.woken().size(), 4);
    // Stop after tick 50 and start again: the counters go on, the next pass is tick 77.
    road.ticks->fire(9);
    wake->click();
    EXPECT_EQ(wake->text(), QStringLiteral("Start &waking"));
    EXPECT_FALSE(road.part<QLabel>("imgPtrl")->isVisibleTo(road.tool.get()));
    road.ticks->fire(10); // off: nothing
    wake->click();
    // These are ticks 51 to 76, because the ten fired while stopped never reached the tool.
    road.ticks->fire(26);
    EXPECT_EQ(road.woken().size(), 4);
    road.ticks->fire();
    EXPECT_EQ(road.woken().size(), 6);
}

TEST(KesPetrol, AFailedSendIsSaidOnceAndWakingGoesOn) {
    PetrolRoad road;
    // Every send fails. Three addresses over ticks 1 to 41 make two passes and six calls, yet the
    // error is shown once and waking continues.
    road.engine.on.WakeClient = [](QString&, I32&) { return EngineCode::WakeSendFailed; };
    road.type(QStringLiteral("0011223344AA AABBCCDDEEFF 001122334455"));
    road.part<QPushButton>("cmdPtrlWake")->click();
    road.services.prompter.expect(QStringLiteral("Kestrane - Wake-On-LAN Error"),
                                  QStringLiteral("Unable to transmit Wake-On-LAN packet."),
                                  Prompter::Ok);
    road.ticks->fire(41);
    EXPECT_EQ(road.woken().size(), 6);
    EXPECT_EQ(road.services.prompter.shown().size(), 1u);
    EXPECT_TRUE(road.tool->waking());
}

TEST(KesPetrol, RemovingTheLastEntryWhileWakingStops) {
    PetrolRoad road;
    road.type(QStringLiteral("0011223344AA AABBCCDDEEFF"));
    road.part<QPushButton>("cmdPtrlWake")->click();
    QTreeView* list = road.part<QTreeView>("trePtrl");
    QPushButton* remove = road.part<QPushButton>("cmdPtrlRemove");
    // Selects only the first row; removing it clears the selection, so Remove turns off.
    list->selectionModel()->select(road.tool->list().index(0, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_TRUE(remove->isEnabled());
    remove->click();
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_EQ(road.count(), QStringLiteral("1"));
    EXPECT_TRUE(road.tool->waking());
    // Removing the remaining entry empties the list, which stops waking and turns Wake off.
    list->selectAll();
    remove->click();
    EXPECT_EQ(road.count(), QStringLiteral("0"));
    EXPECT_FALSE(road.tool->waking());
    EXPECT_EQ(road.part<QPushButton>("cmdPtrlWake")->text(), QStringLiteral("Start &waking"));
    EXPECT_FALSE(road.part<QPushButton>("cmdPtrlWake")->isEnabled());
}

TEST(KesPetrol, ClosingWhileWakingStopsAndStoresTheLinkFields) {
    PetrolRoad road;
    road.type(QStringLiteral("0011223344AA"));
    road.part<QRadioButton>("optPtrlGetAddressesExt")->click();
    // Names keep their case.
    road.part<QLineEdit>("txtPtrlAppName")->setText(QStringLiteral("org.Lab.Rooms"));
    road.part<QLineEdit>("txtPtrlAppTopic")->setText(QStringLiteral("/Room/B"));
    road.part<QLineEdit>("txtPtrlLinkItem")->setText(QStringLiteral("org.Lab.Rooms.Macs"));
    road.part<QPushButton>("cmdPtrlWake")->click();
    SiteSettings stored;
    // Installed after waking starts, so only the store made by closing is captured.
    road.engine.on.PutINIFile = [&](SiteSettings& s) {
        stored = s;
        return I32(0);
    };
    // Cancel closes the tool, stops waking, empties the list and stores the link fields once.
    road.part<QPushButton>("cmdPtrlCancel")->click();
    EXPECT_FALSE(road.tool->isVisible());
    EXPECT_FALSE(road.tool->waking());
    EXPECT_EQ(road.tool->list().count(), 0);
    EXPECT_EQ(road.count(), QStringLiteral("0"));
    EXPECT_EQ(road.engine.callCount(QStringLiteral("PutINIFile")), 1);
    EXPECT_EQ(stored.DdeApplication(), QStringLiteral("org.Lab.Rooms"));
    EXPECT_EQ(stored.DdeTopic(), QStringLiteral("/Room/B"));
    EXPECT_EQ(stored.DdeItem(), QStringLiteral("org.Lab.Rooms.Macs"));
    // Opened again: idle, empty, the stored names back.
    road.tool->open();
    EXPECT_EQ(road.count(), QStringLiteral("0"));
    EXPECT_EQ(road.part<QLineEdit>("txtPtrlAppName")->text(), QStringLiteral("org.Lab.Rooms"));
}

TEST(KesPetrol, ALinkThatCannotBeMadeSaysSoAndKeepsTheList) {
    PetrolRoad road;
    road.type(QStringLiteral("0011223344AA"));
    road.part<QRadioButton>("optPtrlGetAddressesExt")->click();
    // The link OK needs all three link fields, and the stored settings supply them.
    ASSERT_TRUE(road.part<QPushButton>("cmdPtrlOK")->isEnabled());
    road.services.prompter.expect(
        kTitle,
        QStringLiteral("Error occurred while attempting to establish D-Bus link with the external "
                       "application.  The application may not be running, not running the "
                       "specified D-Bus link topic, or could not find the specified link item."),
        Prompter::Ok);
    // The unconnected bus cannot reach any application, so the link fails with this message and
    // the typed address stays.
    road.part<QPushButton>("cmdPtrlOK")->click();
    EXPECT_EQ(road.count(), QStringLiteral("1"));
    road.part<QLineEdit>("txtPtrlLinkItem")->clear();
    EXPECT_FALSE(road.part<QPushButton>("cmdPtrlOK")->isEnabled());
}

TEST(KesPetrol, LinkedApplicationOnAPrivateBus) {
    // The test's own bus: one connection offers the room service and another is given to the tool.
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << bus.error().toStdString();
    QDBusConnection provider = bus.connect(QStringLiteral("room"));
    RoomService room;
    ASSERT_TRUE(provider.registerObject(QStringLiteral("/room"), &room,
                                        QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(provider.registerService(QStringLiteral("org.lab.Room")));

    PetrolRoad road;
    auto manual = std::make_unique<ManualTicks>();
    // The window is unhooked from the first tool before the assignment below destroys it; the new
    // tool then opens on the private bus.
    road.window->setWakeTool(nullptr);
    road.tool = std::make_unique<KesPetrol>(*road.context, *road.window, std::move(manual),
                                            bus.connect(QStringLiteral("console")));
    road.tool->open();
    road.part<QRadioButton>("optPtrlGetAddressesExt")->click();
    road.part<QLineEdit>("txtPtrlAppName")->setText(QStringLiteral("org.lab.Room"));
    road.part<QLineEdit>("txtPtrlAppTopic")->setText(QStringLiteral("/room"));
    road.part<QLineEdit>("txtPtrlLinkItem")->setText(QStringLiteral("org.lab.Room.Macs"));
    road.part<QPushButton>("cmdPtrlOK")->click();
    // The value at linking: the quote in the first position keeps the first word out.
    EXPECT_EQ(addresses(road.tool->list()), QStringList{"AABBCCDDEEFF"});
    // The raw text received is shown unchanged, quote included.
    EXPECT_EQ(road.part<QLineEdit>("txtPtrlExternalApp")->text(), room.text);

    // Runs the event loop in 20 ms slices until done() holds or two seconds pass, then checks
    // done() once more so a late change still counts.
    auto eventually = [](const std::function<bool()>& done) {
        QDeadlineTimer deadline(2000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    };
    // The new value adds its upper-cased address to the one already listed, making two.
    room.announce(provider, QStringLiteral("0011223344aa"));
    EXPECT_TRUE(eventually([&] { return road.tool->list().count() == 2; }));

    // The application leaves: said once, the list stays.
    road.services.prompter.expect(
        kTitle,
        QStringLiteral("The D-Bus link with the external application has ended.  The "
                       "application has left the D-Bus, or its link item is no longer a text.  "
                       "The addresses received so far stay in the list."),
        Prompter::Ok);
    // Dropping the service name ends the link; the message is expected once and the two addresses
    // remain.
    ASSERT_TRUE(provider.unregisterService(QStringLiteral("org.lab.Room")));
    EXPECT_TRUE(eventually([&] { return road.services.prompter.shown().size() == 1; }));
    EXPECT_EQ(road.tool->list().count(), 2);
}

TEST(KesPetrol, SelectedSystemsComeWithTheirKeysInTreeOrder) {
    PetrolRoad road;
    // Selects the systems with keys 12 and 11 in the site tree before the selected-systems source
    // is chosen.
    road.select({12, 11}, -1);
    road.part<QRadioButton>("optPtrlGetAddressesCurSel")->click();
    QStringList expected;
    // The expected order is the tree's own order of selected rows, not the order passed to
    // select().
    for (TreeRowIterator it(road.tree("treSiteClient"), TreeRowIterator::Selected); *it; ++it)
        expected << road.site.systemRecords[(*it)->data(0, kRowKeyRole).toInt()].Address();
    ASSERT_EQ(expected.size(), 2);
    EXPECT_EQ(addresses(road.tool->list()), expected);
    // Each entry's tag is the system key of its address.
    for (const WakeEntry& e : road.tool->list().entries())
        EXPECT_EQ(e.tag, e.address == QStringLiteral("00A0C9000011") ? 11 : 12);
}

TEST(KesPetrol, BootsSeenSinceWakingStartedAreShown) {
    PetrolRoad road;
    // The clock is fixed so the moment waking starts is known.
    const QDateTime start = QDateTime(QDate(2026, 3, 2), QTime(9, 0));
    road.services.clock.set(start);
    QDateTime asked;
    // Records the time it is asked from and returns three boots: one after start for a listed
    // address, one before start, and one for an address not in the list.
    road.engine.on.GetNetworkBoots = [&](QDateTime& since, std::vector<NetworkBootSeen>& boots) {
        asked = since;
        boots = {{QStringLiteral("0011223344AA"), start.addSecs(3)},
                 {QStringLiteral("AABBCCDDEEFF"), start.addSecs(-60)}, // before: not shown
                 {QStringLiteral("999999999999"), start.addSecs(4)}};  // not listed
        return I32(0);
    };
    road.type(QStringLiteral("0011223344AA AABBCCDDEEFF"));
    road.part<QPushButton>("cmdPtrlWake")->click();
    // Asked after the pass of the fifth tick, then every kBootRefreshTicks ticks.
    road.ticks->fire(4);
    EXPECT_FALSE(road.tool->list().at(0).lastBoot.isValid());
    road.ticks->fire();
    // The query asks from the moment waking started.
    EXPECT_EQ(asked, start);
    EXPECT_EQ(road.tool->list().at(0).lastBoot, start.addSecs(3));
    EXPECT_FALSE(road.tool->list().at(1).lastBoot.isValid());
    // Once a boot is known, the boot column of the first row shows text.
    EXPECT_FALSE(road.tool->list()
                     .data(road.tool->list().index(0, 1), Qt::DisplayRole)
                     .toString()
                     .isEmpty());
    road.engine.on.GetNetworkBoots = [&](QDateTime&, std::vector<NetworkBootSeen>& boots) {
        boots = {{QStringLiteral("AABBCCDDEEFF"), start.addSecs(9)}};
        return I32(0);
    };
    // No query comes until kBootRefreshTicks ticks after the last one. Then the second address
    // gets its later boot, and the first keeps its own though the new answer omits it.
    road.ticks->fire(KesPetrol::kBootRefreshTicks - 1);
    EXPECT_FALSE(road.tool->list().at(1).lastBoot.isValid());
    road.ticks->fire();
    EXPECT_EQ(road.tool->list().at(1).lastBoot, start.addSecs(9));
    EXPECT_EQ(road.tool->list().at(0).lastBoot, start.addSecs(3)); // kept
    // Waking again starts afresh.
    road.part<QPushButton>("cmdPtrlWake")->click();
    road.part<QPushButton>("cmdPtrlWake")->click();
    EXPECT_FALSE(road.tool->list().at(0).lastBoot.isValid());
}

// ---- The scan's hand-over ----------------------------------------------------------------------

TEST(KesPetrol, TheScanHandsNewSystemsToTheOpenTool) {
    PetrolRoad road;
    std::deque<I32> reports;
    // Hands out the queued keys, one per call, and 0 once the queue is empty, as if no new system
    // was scanned.
    road.engine.on.GetNewlyScannedClient = [&](I32& key) {
        key = reports.empty() ? 0 : reports.front();
        if (!reports.empty()) reports.pop_front();
        return I32(0);
    };
    road.site.addSystem(21, -1, QStringLiteral("PC-21"), QStringLiteral("00A0C9000021"));
    road.site.addSystem(22, -1, QStringLiteral("PC-22"), QStringLiteral("00A0C9000022"));
    // System 22 is typed before the scan, so its report must not add it twice; 21 is then added
    // after it, with its key as tag.
    road.type(QStringLiteral("00A0C9000022")); // already listed: not twice
    road.window->startOrStopScan();
    reports = {21, 22};
    // The scan is ticked at most eight times to drain the queue; the assertion below fails if it
    // was not drained.
    for (int i = 0; i < 8 && !reports.empty(); ++i)
        road.window->scanTick();
    ASSERT_TRUE(reports.empty());
    EXPECT_EQ(addresses(road.tool->list()), (QStringList{"00A0C9000022", "00A0C9000021"}));
    EXPECT_EQ(road.tool->list().at(1).tag, 21);
    EXPECT_EQ(road.count(), QStringLiteral("2"));

    // A full list says so.
    QString text;
    // Fills the list to the limit with addresses starting 02, none of which clash with the two
    // already listed.
    for (int i = 0; i < kMaxWakeAddresses - 2; ++i)
        text += nth(i) + u' ';
    ParseAddresses(text, SeparatorsFrom::FirstCharacter, road.tool->list());
    ASSERT_EQ(road.tool->list().count(), kMaxWakeAddresses);
    road.site.addSystem(23, -1, QStringLiteral("PC-23"), QStringLiteral("00A0C9000023"));
    road.services.prompter.expect(kTitle,
                                  QStringLiteral("Too many Systems in list.  Maximum allowed "
                                                 "is 10000."),
                                  Prompter::Ok);
    // System 23 is reported while the list is full; the tool shows the limit message and leaves it
    // out.
    reports = {23};
    for (int i = 0; i < 8 && !reports.empty(); ++i)
        road.window->scanTick();
    ASSERT_TRUE(reports.empty());
    EXPECT_FALSE(road.tool->list().contains(QStringLiteral("00A0C9000023")));

    // Closed: nothing more goes to it.
    road.tool->reject();
    road.site.addSystem(24, -1, QStringLiteral("PC-24"), QStringLiteral("00A0C9000024"));
    reports = {24};
    for (int i = 0; i < 8 && !reports.empty(); ++i)
        road.window->scanTick();
    EXPECT_EQ(road.tool->list().count(), 0);
}

} // namespace
} // namespace kes

#include "kespetrol_test.moc"
