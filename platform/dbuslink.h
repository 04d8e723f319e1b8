#pragma once
// A linked application as a source of text: a property of an object of another program on
// the D-Bus, followed as it changes. The application is a service name, the topic an object
// path, the item "interface.property" (the property is the part after the last dot). Linking
// reads the property once and then delivers every new value announced through
// org.freedesktop.DBus.Properties.PropertiesChanged (a value announced only as invalidated
// is read again). Every call to the other program waits at most kCallTimeoutMs, running
// the event loop meanwhile (user input excluded).

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class QDBusServiceWatcher;

namespace kes {

class DBusLink : public QObject {
    Q_OBJECT
public:
    static constexpr int kCallTimeoutMs = 2000;

    enum class Result {
        Linked,
        NotFound,  // no bus, no such service, object, interface or property, or a bad name
        WrongType, // the property is not a text
    };

    // The link works over the bus given (the session bus in the program).
    explicit DBusLink(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DBusLink() override;

    // Ends any link, then links to the item; on Linked the current value has been delivered
    // through dataArrived before this returns.
    Result link(const QString& service, const QString& path, const QString& item);
    void unlink();
    bool linked() const { return m_linked; }

signals:
    // A new value of the linked property.
    void dataArrived(const QString& text);
    // The link has ended from the other side: the service left the bus, or the property
    // changed to something that is not a text. The link is over when this is emitted.
    void linkLost(kes::DBusLink::Result why);

private slots:
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                             const QStringList& invalidated);

private:
    Result readProperty(QString* text);
    void lose(Result why);

    QDBusConnection m_bus;
    std::unique_ptr<QDBusServiceWatcher> m_watcher;
    QString m_service, m_path, m_interface, m_property;
    bool m_linked = false;
};

} // namespace kes
