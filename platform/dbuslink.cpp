/*
 * Follows one text property of another program's object over D-Bus. link splits the item into
 * interface and property, reads the value with a blocking Properties.Get, then subscribes to
 * PropertiesChanged on that object and watches the service for unregistration. unlink undoes both,
 * and link and the destructor call it first. Change signals deliver values through dataArrived,
 * while a value that is not text or the departure of the service ends the link through lose, which
 * emits linkLost.
 */
#include "platform/dbuslink.h"

#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <optional>

namespace kes {
namespace {

const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The text a property value holds (unwrapped when it comes as a D-Bus variant); none when the
// value is not a text.
std::optional<QString> textOf(QVariant value) {
    // The value is unwrapped first so that a wrapped and a plain value are checked the same way.
    if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    // Only an exact QString counts; a number that could convert to text still gives WrongType.
    if (value.metaType().id() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

} // namespace

DBusLink::DBusLink(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus) {}

DBusLink::~DBusLink() {
    unlink();
}

void DBusLink::unlink() {
    // The watcher is dropped first so no unregistration can reach lose during teardown; the signal
    // is disconnected only when m_linked says link connected it.
    m_watcher.reset();
    if (m_linked)
        m_bus.disconnect(m_service, m_path, kProperties, QStringLiteral("PropertiesChanged"), this,
                         SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    m_linked = false;
}

DBusLink::Result DBusLink::readProperty(QString* text) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(m_service, m_path, kProperties, QStringLiteral("Get"));
    call << m_interface << m_property;
    // BlockWithGui keeps the event loop running while it waits up to kCallTimeoutMs, so other
    // slots of this object may run before the reply comes.
    const QDBusMessage reply = m_bus.call(call, QDBus::BlockWithGui, kCallTimeoutMs);
    // An error reply, a timeout included, gives NotFound.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return Result::NotFound;
    const std::optional<QString> value = textOf(reply.arguments().constFirst());
    if (!value) return Result::WrongType;
    *text = *value;
    return Result::Linked;
}

DBusLink::Result DBusLink::link(const QString& service, const QString& path, const QString& item) {
    unlink();
    // For example, "a.b.Title" splits at the last dot into interface "a.b" and property "Title";
    // an item with no dot, or with its dot first or last, is refused.
    const qsizetype dot = item.lastIndexOf(u'.');
    if (!m_bus.isConnected() || service.isEmpty() || !path.startsWith(u'/') || dot <= 0 ||
        dot == item.size() - 1)
        return Result::NotFound;
    m_service = service;
    m_path = path;
    m_interface = item.left(dot);
    m_property = item.mid(dot + 1);
    QString text;
    const Result read = readProperty(&text);
    // The first read comes before subscribing, so a missing or non-text property leaves nothing
    // connected and m_linked false.
    if (read != Result::Linked) return read;
    if (!m_bus.connect(m_service, m_path, kProperties, QStringLiteral("PropertiesChanged"), this,
                       SLOT(onPropertiesChanged(QString, QVariantMap, QStringList))))
        return Result::NotFound;
    // m_linked is set before the emit, so a dataArrived handler that calls unlink also disconnects
    // the signal.
    m_linked = true;
    m_watcher = std::make_unique<QDBusServiceWatcher>(m_service, m_bus,
                                                      QDBusServiceWatcher::WatchForUnregistration);
    connect(m_watcher.get(), &QDBusServiceWatcher::serviceUnregistered, this,
            [this] { lose(Result::NotFound); });
    emit dataArrived(text);
    return Result::Linked;
}

void DBusLink::lose(Result why) {
    if (!m_linked) return;
    unlink();
    emit linkLost(why);
}

void DBusLink::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                   const QStringList& invalidated) {
    // Changes to other interfaces on the same object path are ignored.
    if (!m_linked || interface != m_interface) return;
    const auto it = changed.constFind(m_property);
    if (it != changed.constEnd()) {
        const std::optional<QString> value = textOf(*it);
        if (!value) {
            lose(Result::WrongType);
            return;
        }
        emit dataArrived(*value);
        return;
    }
    // An invalidated property comes without its value, so it is fetched again; a failed fetch ends
    // the link.
    if (!invalidated.contains(m_property)) return;
    QString text;
    const Result read = readProperty(&text);
    if (read != Result::Linked) {
        lose(read);
        return;
    }
    emit dataArrived(text);
}

} // namespace kes
