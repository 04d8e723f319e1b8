/*
 * Runs the wake tool: addresses reach one WakeList from four sources (typed text, a file, a linked
 * application on the D-Bus, or the site window's selected systems), and the list's countChanged
 * signal drives the count label and the wake button. While waking, a TickSource calls tick() every
 * kTickMs. Each tick shows the next animation frame, and WakeAnimation picks the ticks that send a
 * wake pass to the engine; boots seen on the network are fetched after each pass and every
 * kBootRefreshTicks ticks. A message gate can hold ticks back while a message box is up, and
 * m_inPass keeps a tick from starting a pass inside a running one. closeTool stops waking, drops
 * the link, saves the settings and empties the list; open() resets the panel before showing it
 * again.
 */
#include "tools/kespetrol.h"

#include "ui_kespetrol.h"

#include "console/kessite.h"
#include "platform/dbuslink.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QPainter>
#include <QTimer>
#include <QTreeView>

#include <unordered_map>

namespace kes {
namespace {

// Said when link() reports NotFound.
QString linkErrorText() {
    return QStringLiteral("Error occurred while attempting to establish D-Bus link with the "
                          "external application.  The application may not be running, not "
                          "running the specified D-Bus link topic, or could not find the "
                          "specified link item.");
}

// Said when link() reports WrongType; item is the link item's name as typed in the panel.
QString wrongTypeText(const QString& item) {
    return QStringLiteral("The link item ") + item +
           QStringLiteral(" of the external application is not a text.  Addresses can only "
                          "be read from a text property.");
}

// Said on the link's linkLost signal; the list is left as it is.
QString linkLostText() {
    return QStringLiteral("The D-Bus link with the external application has ended.  The "
                          "application has left the D-Bus, or its link item is no longer a "
                          "text.  The addresses received so far stay in the list.");
}

// Ticks of a QTimer.
class TimerTicks : public TickSource {
public:
    // Ticks are 175 ms apart, so the 36 ticks between wake passes take about 6.3 seconds.
    TimerTicks() { m_timer.setInterval(KesPetrol::kTickMs); }
    void setHandler(std::function<void()> tick) override {
        // The timer is also the connection's context, so the handler goes with the timer; each
        // call adds another connection, and earlier handlers stay connected.
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(tick));
    }
    void start() override { m_timer.start(); }
    void stop() override { m_timer.stop(); }
    bool active() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

} // namespace

// The frame is read before it moves, so the caller draws the frame this tick started on. From a
// fresh start, tick 1 shows 0 and sets the step to 1. Tick 5 shows 4 and leaves the frame at 5
// with cycle 0, so it returns true. Tick 12 shows 11, sets the step to -11 and the cycle to 1, so
// the frame jumps back to 0. The cycle moves once per 12 ticks and wraps after 3, so frame 5 with
// cycle 0 comes again 36 ticks later.
bool WakeAnimation::tick(int* shownFrame) {
    if (shownFrame) *shownFrame = m_frame;
    if (m_frame == 0) {
        m_step = 1;
    } else if (m_frame == kFrames - 1) {
        m_step = -(kFrames - 1);
        m_cycle = std::int16_t((m_cycle + 1) % 3);
    }
    m_frame = std::int16_t(m_frame + m_step);
    return m_frame == 5 && m_cycle == 0;
}

// Drawn once, on first use, into a function-local static that lasts for the program's life; tick()
// indexes it with the frame WakeAnimation reports.
const std::array<QPixmap, WakeAnimation::kFrames>& KesPetrol::frames() {
    static const std::array<QPixmap, WakeAnimation::kFrames> pictures = [] {
        std::array<QPixmap, WakeAnimation::kFrames> out;
        for (int f = 0; f < WakeAnimation::kFrames; ++f) {
            QPixmap p(32, 32);
            p.fill(Qt::transparent);
            QPainter painter(&p);
            painter.setRenderHint(QPainter::Antialiasing);
            // A screen, and waves going out from it as the frames go on.
            painter.setPen(QPen(Qt::darkGray, 1.5));
            painter.setBrush(QColor(40, 60, 90));
            painter.drawRect(QRectF(2, 18, 14, 10));
            painter.setBrush(Qt::NoBrush);
            for (int wave = 0; wave < 4; ++wave) {
                // Waves light in groups of three frames: frames 0 to 2 light one wave, 3 to 5 two,
                // 6 to 8 three, and 9 to 11 all four.
                const bool lit = wave <= f / 3;
                painter.setPen(QPen(lit ? QColor(0, 150, 60) : QColor(200, 200, 200), 2));
                const qreal r = 6 + wave * 6;
                // Qt arc angles are in sixteenths of a degree, so 90 * 16 is a quarter circle;
                // each wave is centred on the screen's middle (9, 23), with radii 6, 12, 18 and
                // 24.
                painter.drawArc(QRectF(9 - r, 23 - r, 2 * r, 2 * r), 0, 90 * 16);
            }
            out[std::size_t(f)] = p;
        }
        return out;
    }();
    return pictures;
}

KesPetrol::KesPetrol(ConsoleContext& context, KesSite& site, std::unique_ptr<TickSource> ticks,
                     std::optional<QDBusConnection> bus, QWidget* parent)
    : QDialog(parent), m_context(context), m_site(site), ui(new Ui::KesPetrol),
      m_ticks(ticks ? std::move(ticks) : std::make_unique<TimerTicks>()),
      m_link(std::make_unique<DBusLink>(bus ? *bus : QDBusConnection::sessionBus())) {
    // The widgets must exist before any connection below, since the connections reach them through
    // ui.
    ui->setupUi(this);
    setModal(false);
    ui->trePtrl->setModel(&m_list);
    ui->trePtrl->setColumnWidth(0, 130);
    // The handler captures this; the destructor stops the tick source before the panel goes away.
    m_ticks->setHandler([this] { tick(); });
    // Whatever source is adding, the list's full report is shown as a message.
    m_list.setFullHandler([this] { say(tooManySystemsText(), true); });
    connect(&m_list, &WakeList::countChanged, this, &KesPetrol::countChanged);

    connect(ui->optPtrlTypeAddresses, &QRadioButton::clicked, this,
            [this] { chooseSource(Source::Keyboard); });
    connect(ui->optPtrlReadAddressesFile, &QRadioButton::clicked, this,
            [this] { chooseSource(Source::File); });
    connect(ui->optPtrlGetAddressesExt, &QRadioButton::clicked, this,
            [this] { chooseSource(Source::Linked); });
    connect(ui->optPtrlGetAddressesCurSel, &QRadioButton::clicked, this,
            [this] { chooseSource(Source::Selected); });
    connect(ui->cmdPtrlTypeOK, &QPushButton::clicked, this, &KesPetrol::typedOk);
    connect(ui->txtPtrlTypeAddresses, &QLineEdit::returnPressed, this, &KesPetrol::typedOk);
    connect(ui->cmdPtrlBrowse, &QPushButton::clicked, this, &KesPetrol::browse);
    connect(ui->cmdPtrlFileOK, &QPushButton::clicked, this, &KesPetrol::fileOk);
    // File OK needs both the file source and a non-empty path; chooseSource applies the same rule
    // when the source changes.
    connect(ui->txtPtrlReadAddressesFile, &QLineEdit::textChanged, this, [this](const QString& t) {
        ui->cmdPtrlFileOK->setEnabled(m_source == Source::File && !t.isEmpty());
    });
    // Each link field is written through to the settings record on every keystroke, and closeTool
    // saves that record with the engine.
    connect(ui->txtPtrlAppName, &QLineEdit::textChanged, this, [this](const QString& t) {
        m_context.settings.setDdeApplication(t);
        updateLinkOk();
    });
    connect(ui->txtPtrlAppTopic, &QLineEdit::textChanged, this, [this](const QString& t) {
        m_context.settings.setDdeTopic(t);
        updateLinkOk();
    });
    connect(ui->txtPtrlLinkItem, &QLineEdit::textChanged, this, [this](const QString& t) {
        m_context.settings.setDdeItem(t);
        updateLinkOk();
    });
    // Return in any link field acts as link OK, but only while updateLinkOk has that button
    // enabled.
    for (QLineEdit* field : {ui->txtPtrlAppName, ui->txtPtrlAppTopic, ui->txtPtrlLinkItem})
        connect(field, &QLineEdit::returnPressed, this, [this] {
            if (ui->cmdPtrlOK->isEnabled()) linkOk();
        });
    connect(ui->cmdPtrlOK, &QPushButton::clicked, this, &KesPetrol::linkOk);
    connect(m_link.get(), &DBusLink::dataArrived, this, &KesPetrol::linkedData);
    connect(m_link.get(), &DBusLink::linkLost, this,
            [this](DBusLink::Result) { say(linkLostText(), true); });
    // Remove follows the selection; removeSelected turns it off again after clearing the
    // selection.
    connect(ui->trePtrl->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        ui->cmdPtrlRemove->setEnabled(ui->trePtrl->selectionModel()->hasSelection());
    });
    connect(ui->cmdPtrlRemove, &QPushButton::clicked, this, &KesPetrol::removeSelected);
    connect(ui->cmdPtrlWake, &QPushButton::clicked, this, &KesPetrol::toggleWaking);
    connect(ui->cmdPtrlCancel, &QPushButton::clicked, this, &KesPetrol::closeTool);
    connect(ui->cmdPtrlHelp, &QPushButton::clicked, this, [this] {
        m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("wake"));
    });
    // Starts in the same empty state that open() gives each time the tool is shown.
    load();
}

KesPetrol::~KesPetrol() {
    // Ticks stop before the gate forgets the held-back call stored under the key tick() uses,
    // since that callback captures this.
    m_ticks->stop();
    m_context.gate.forget(this, "wakeTick");
}

// Resets everything except the link fields and the list: open() fills the link fields afterwards,
// and closeTool empties the list.
void KesPetrol::load() {
    ui->txtPtrlTypeAddresses->clear();
    ui->txtPtrlReadAddressesFile->clear();
    ui->txtPtrlExternalApp->clear();
    ui->lblPtrlExternalApp->clear();
    ui->lblPtrlExternalApp->hide();
    m_ticks->stop();
    ui->imgPtrl->setVisible(false);
    ui->lblPtrlAddressCount->setText(QStringLiteral("0"));
    ui->cmdPtrlWake->setText(QStringLiteral("Start &waking"));
    ui->cmdPtrlWake->setEnabled(false);
    ui->cmdPtrlRemove->setEnabled(false);
    // An auto-exclusive radio button cannot be unchecked while it is its group's checked one, so
    // exclusivity is lifted for the uncheck and then restored, leaving no option checked.
    for (QRadioButton* option : {ui->optPtrlTypeAddresses, ui->optPtrlReadAddressesFile,
                                 ui->optPtrlGetAddressesExt, ui->optPtrlGetAddressesCurSel}) {
        option->setAutoExclusive(false);
        option->setChecked(false);
        option->setAutoExclusive(true);
    }
    // Source::None turns off every source's fields and link OK until the user picks an option.
    chooseSource(Source::None);
}

void KesPetrol::open() {
    // A tool already shown only comes to the front; its list, source and waking stay as they are.
    if (isVisible()) {
        raise();
        activateWindow();
        return;
    }
    load();
    // The linked application's fields as the settings record keeps them (before the first
    // NUL); their change handlers write the same values back.
    ui->txtPtrlAppName->setText(m_context.settings.DdeApplication());
    ui->txtPtrlAppTopic->setText(m_context.settings.DdeTopic());
    ui->txtPtrlLinkItem->setText(m_context.settings.DdeItem());
    // Lets closeTool run again on the next close.
    m_closing = false;
    show();
    raise();
}

bool KesPetrol::wakeToolOpen() const {
    return isVisible();
}

bool KesPetrol::AddAddress(const QString& address, std::int32_t tag) {
    return m_list.AddAddress(address, tag);
}

bool KesPetrol::waking() const {
    return m_ticks->active();
}

void KesPetrol::say(const QString& text, bool exclamation) {
    m_context.services.prompter.show(exclamation ? Prompter::Icon::Exclamation
                                                 : Prompter::Icon::None,
                                     wakeTitle(), text, Prompter::Ok, Prompter::Ok);
}

void KesPetrol::chooseSource(Source source) {
    m_source = source;
    // Only one source's widgets are enabled at a time; Selected enables none of them and adds the
    // site window's selection at once.
    const bool keyboard = source == Source::Keyboard, file = source == Source::File,
               linked = source == Source::Linked;
    ui->txtPtrlTypeAddresses->setEnabled(keyboard);
    ui->cmdPtrlTypeOK->setEnabled(keyboard);
    ui->txtPtrlReadAddressesFile->setEnabled(file);
    ui->cmdPtrlBrowse->setEnabled(file);
    ui->cmdPtrlFileOK->setEnabled(file && !ui->txtPtrlReadAddressesFile->text().isEmpty());
    const QList<QWidget*> linkFields = {
        ui->lblPtrlAppName,  ui->lblPtrlAppNameLimit,    ui->lblPtrlAppTopic,
        ui->lblPtrlLinkItem, ui->lblPtrlExternalAppData, ui->txtPtrlAppName,
        ui->txtPtrlAppTopic, ui->txtPtrlLinkItem,        ui->txtPtrlExternalApp};
    for (QWidget* w : linkFields)
        w->setEnabled(linked);
    // With the linked source, Return in the dialog presses link OK.
    ui->cmdPtrlOK->setDefault(linked);
    updateLinkOk();
    if (source == Source::Selected) addSelectedSystems();
}

void KesPetrol::updateLinkOk() {
    ui->cmdPtrlOK->setEnabled(m_source == Source::Linked && !ui->txtPtrlAppName->text().isEmpty() &&
                              !ui->txtPtrlAppTopic->text().isEmpty() &&
                              !ui->txtPtrlLinkItem->text().isEmpty());
}

void KesPetrol::noValidAddressesCheck() {
    // Checks the whole list, not what was just read, so a source that adds nothing is reported
    // only while the list is empty.
    if (m_list.count() == 0) say(noValidAddressesText(), false);
}

void KesPetrol::typedOk() {
    // Return in the field does nothing unless the keyboard source is chosen.
    if (m_source != Source::Keyboard) return;
    ParseAddresses(ui->txtPtrlTypeAddresses->text(), SeparatorsFrom::SecondCharacter, m_list);
    // The field is cleared whatever was taken from it, ready for the next entry.
    ui->txtPtrlTypeAddresses->clear();
    ui->txtPtrlTypeAddresses->setFocus();
}

void KesPetrol::browse() {
    const std::optional<QString> chosen = m_context.services.files.openFile(
        wakeTitle(), QStringLiteral("All files (*)"), QString(),
        QFileInfo(ui->txtPtrlReadAddressesFile->text()).absolutePath());
    if (chosen) ui->txtPtrlReadAddressesFile->setText(*chosen);
}

void KesPetrol::fileOk() {
    const QString path = ui->txtPtrlReadAddressesFile->text();
    if (path.isEmpty()) return;
    // readAddressFile adds to m_list itself; only its result is checked here.
    const FileReadResult result = readAddressFile(path, m_list);
    if (result == FileReadResult::NotAFile) {
        say(notAFileText(path), true);
        return;
    }
    if (result == FileReadResult::Failed) {
        say(fileReadErrorText(), false);
        return;
    }
    noValidAddressesCheck();
}

void KesPetrol::linkOk() {
    // Both the click and the Return-key paths end here; a disabled button means the source is not
    // Linked or a field is empty.
    if (!ui->cmdPtrlOK->isEnabled()) return;
    ui->cmdPtrlBrowse->setEnabled(false);
    ui->txtPtrlTypeAddresses->setEnabled(false);
    ui->txtPtrlReadAddressesFile->setEnabled(false);
    ui->lblPtrlExternalApp->clear();
    m_source = Source::Linked;
    // Any earlier link is ended before the new one is tried.
    m_link->unlink();
    const QString item = ui->txtPtrlLinkItem->text();
    const DBusLink::Result result =
        m_link->link(ui->txtPtrlAppName->text(), ui->txtPtrlAppTopic->text(), item);
    // Only NotFound and WrongType are said; any other result shows nothing, and data then comes
    // through linkedData.
    if (result == DBusLink::Result::NotFound) say(linkErrorText(), true);
    if (result == DBusLink::Result::WrongType) say(wrongTypeText(item), true);
}

void KesPetrol::linkedData(const QString& text) {
    ui->lblPtrlExternalApp->setText(text);
    ui->txtPtrlExternalApp->setText(text);
    // An empty text clears the shown data but adds nothing and says nothing.
    if (text.isEmpty()) return;
    ParseAddresses(text, SeparatorsFrom::SecondCharacter, m_list);
    noValidAddressesCheck();
}

void KesPetrol::addSelectedSystems() {
    QTreeView* tree = m_site.systemSelectionTree();
    // With no selection tree, nothing is added.
    if (!tree) return;
    // The profile tree holds its systems under the profiles, the other two at the top.
    const int systemLevel = tree->objectName() == QLatin1String("treSiteProfile") ? 2 : 0;
    for (const std::int32_t systemKey : selectedKeys(tree, systemLevel)) {
        // The engine gets a copy of the key; systemKey itself stays the entry's tag.
        std::int32_t key = systemKey;
        QString address;
        // A system whose address the engine cannot give is reported and skipped.
        if (m_context.reporter.report(m_context.engine.GetClientAddress(key, address)) !=
            EngineCode::Ok)
            continue;
        // A refused add ends the loop, so the rest of the selection is not tried.
        if (!m_list.AddAddress(FromEngineString(address), systemKey)) return;
    }
}

void KesPetrol::removeSelected() {
    std::vector<int> rows;
    for (const QModelIndex& index : ui->trePtrl->selectionModel()->selectedRows())
        rows.push_back(index.row());
    // All selected rows go to the list in one call.
    m_list.removeRows(std::move(rows));
    ui->trePtrl->selectionModel()->clearSelection();
    ui->cmdPtrlRemove->setEnabled(false);
}

void KesPetrol::countChanged(int count) {
    ui->lblPtrlAddressCount->setText(QString::number(count));
    if (count > 0) {
        ui->cmdPtrlWake->setEnabled(true);
        return;
    }
    // An emptied list stops waking, so no pass runs with nothing to wake.
    if (waking()) setWaking(false);
    ui->cmdPtrlWake->setEnabled(false);
}

void KesPetrol::toggleWaking() {
    setWaking(!waking());
}

void KesPetrol::setWaking(bool on) {
    if (on) {
        ui->cmdPtrlWake->setText(QStringLiteral("Stop &waking"));
        ui->imgPtrl->setVisible(true);
        // Boots are counted from this moment on, and the boot times already shown are cleared
        // before the first tick.
        m_wakeStarted = m_context.services.clock.now();
        m_ticksSinceRefresh = 0;
        m_list.clearLastBoots();
        // The animation counters are not reset, so after a restart the first pass can come sooner
        // than the fifth tick.
        m_ticks->start();
    } else {
        ui->cmdPtrlWake->setText(QStringLiteral("Start &waking"));
        ui->imgPtrl->setVisible(false);
        m_ticks->stop();
    }
}

void KesPetrol::tick() {
    // While a message box is up the tick waits; one tick is made once it is gone.
    if (m_context.gate.holdBack(this, "wakeTick", [this] {
            if (waking()) tick();
        }))
        return;
    // A tick that arrives while a pass waits on a message returns here without starting another
    // pass; a tick after stop does nothing.
    if (m_inPass || !waking()) return;
    int shown = 0;
    const bool pass = m_animation.tick(&shown);
    ui->imgPtrl->setPixmap(frames()[std::size_t(shown)]);
    // A pass is followed at once by a boot refresh, which also restarts the refresh count. From a
    // fresh start, ticks 1 to 4 count to 4, tick 5 passes and refreshes, and ticks 6 to 11 count 1
    // to 6, so tick 11 refreshes.
    if (pass) {
        wakePass();
        refreshBoots();
    } else if (++m_ticksSinceRefresh >= kBootRefreshTicks) {
        refreshBoots();
    }
}

void KesPetrol::wakePass() {
    // Set for the whole loop, so ticks that run during a message inside it return early.
    m_inPass = true;
    // A copy: a message shown on the way lets other handlers change the list.
    const std::vector<WakeEntry> entries = m_list.entries();
    for (const WakeEntry& e : entries) {
        std::int32_t tag = e.tag;
        // The engine gets a copy of the tag; the entry's own tag stays as listed.
        const std::int32_t status = m_context.engine.WakeClient(ToEngineString(e.address), tag);
        // A send that failed is said once per run; waking goes on.
        if (status == EngineCode::WakeSendFailed) m_context.reporter.report(status);
    }
    m_inPass = false;
}

void KesPetrol::refreshBoots() {
    m_ticksSinceRefresh = 0;
    std::vector<NetworkBootSeen> boots;
    // The counter was reset even if this call fails, so the next try comes kBootRefreshTicks ticks
    // later.
    if (m_context.engine.GetNetworkBoots(m_wakeStarted, boots) != EngineCode::Ok) return;
    std::unordered_map<QString, QDateTime> seen;
    seen.reserve(boots.size());
    for (const NetworkBootSeen& b : boots)
        if (!m_wakeStarted.isValid() || b.seen >= m_wakeStarted) seen[b.address] = b.seen;
    m_list.setLastBoots(seen);
}

void KesPetrol::closeTool() {
    // reject and closeEvent both come here; the flag keeps the settings from being saved twice and
    // is reset by open().
    if (m_closing) return;
    m_closing = true;
    setWaking(false);
    m_link->unlink();
    // The settings record, including the link fields typed this session, is written and any engine
    // error reported before the panel hides.
    m_context.reporter.report(m_context.engine.PutINIFile(m_context.settings));
    m_list.clear(); // the count label follows through countChanged
    hide();
}

void KesPetrol::reject() {
    // Escape hides the tool through closeTool rather than the plain dialog rejection.
    closeTool();
}

void KesPetrol::closeEvent(QCloseEvent* event) {
    closeTool();
    event->accept();
}

KesPetrol* installWakeTool(ConsoleContext& context, KesSite& site) {
    // Parented to the site window, so it is deleted with it; the Qt::Window flag keeps it a
    // separate top-level window instead of a child widget.
    auto* tool = new KesPetrol(context, site, {}, std::nullopt, &site);
    tool->setWindowFlag(Qt::Window);
    QObject::connect(&site, &KesSite::commandRequested, tool, [tool](SiteCommand command) {
        // Every later request reuses this one tool, and open() brings it forward when it is
        // already shown.
        if (command == SiteCommand::ToolsPetrolPump) tool->open();
    });
    site.setWakeTool(tool);
    site.setCommandBuilt(SiteCommand::ToolsPetrolPump, true);
    return tool;
}

} // namespace kes
