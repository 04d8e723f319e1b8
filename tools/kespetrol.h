#pragma once
// The wake tool: a list of network adapter addresses gathered from the keyboard, a text file,
// a linked application on the D-Bus or the systems selected in the site window, and a wake
// timer that asks the engine to wake every listed system once every 36 ticks while the user
// lets it run. Each entry shows when its PC was last seen booting from the network since
// waking started. The list lives as long as the tool is open.

#include "console/context.h"
#include "console/wakeaddresstarget.h"
#include "tools/wakelist.h"

#include <QDBusConnection>
#include <QDialog>
#include <QPixmap>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace Ui {
class KesPetrol;
}

namespace kes {

class DBusLink;
class KesSite;

// The wake timer's ticks. The panel runs on a QTimer; tests drive it by hand.
class TickSource {
public:
    virtual ~TickSource() = default;
    virtual void setHandler(std::function<void()> tick) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool active() const = 0;
};

// The animation counters of the wake timer and the rule that picks the ticks of a wake pass.
// With twelve frames the frame index runs 0 to 11 and back to 0, and a pass falls on every
// 36th tick, the first on the fifth tick from a fresh start; the counters keep their values
// across stop and start.
class WakeAnimation {
public:
    static constexpr int kFrames = 12;
    // The frame shown by this tick; then the counters move on. True when a wake pass is due.
    bool tick(int* shownFrame = nullptr);
    int frame() const { return m_frame; }

private:
    std::int16_t m_frame = 0, m_step = 0, m_cycle = 0;
};

class KesPetrol : public QDialog, public WakeAddressTarget {
    Q_OBJECT
public:
    static constexpr int kTickMs = 175;
    // Boots seen are asked for every this many ticks while waking (and after each pass).
    static constexpr int kBootRefreshTicks = 6;

    enum class Source { None = 0, Keyboard = 1, File = 2, Linked = 3, Selected = 4 };

    // Ticks come from a QTimer of kTickMs unless a source is given. The linked application is
    // looked for on the session bus unless another bus is given.
    KesPetrol(ConsoleContext& context, KesSite& site, std::unique_ptr<TickSource> ticks = {},
              std::optional<QDBusConnection> bus = std::nullopt, QWidget* parent = nullptr);
    ~KesPetrol() override;

    // Loads and shows the tool (modeless); an open tool comes to the front.
    void open() override;

    // WakeAddressTarget.
    bool wakeToolOpen() const override;
    bool AddAddress(const QString& address, std::int32_t tag) override;

    WakeList& list() { return m_list; }
    bool waking() const;
    Source source() const { return m_source; }
    // One tick of the wake timer.
    void tick();
    // The twelve animation frames.
    static const std::array<QPixmap, WakeAnimation::kFrames>& frames();

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void load();
    void chooseSource(Source source);
    void typedOk();
    void browse();
    void fileOk();
    void linkOk();
    void linkedData(const QString& text);
    void addSelectedSystems();
    void removeSelected();
    void countChanged(int count);
    void toggleWaking();
    void setWaking(bool on);
    void wakePass();
    void refreshBoots();
    void closeTool();
    void updateLinkOk();
    void noValidAddressesCheck();
    void say(const QString& text, bool exclamation);

    ConsoleContext& m_context;
    KesSite& m_site;
    std::unique_ptr<Ui::KesPetrol> ui;
    std::unique_ptr<TickSource> m_ticks;
    std::unique_ptr<DBusLink> m_link;
    WakeList m_list;
    WakeAnimation m_animation;
    Source m_source = Source::None;
    QDateTime m_wakeStarted;
    int m_ticksSinceRefresh = 0;
    bool m_inPass = false;
    bool m_closing = false;
};

// Builds the wake tool for the site window, hands it the scan's new systems and turns its
// menu command on.
KesPetrol* installWakeTool(ConsoleContext& context, KesSite& site);

} // namespace kes
