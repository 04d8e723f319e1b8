#pragma once
// The clone image naming seam of a donor assignment. Assigning a system to the image-creation
// profile names the image the donor is to capture: the panel that asks for the name (KesPQID)
// is a panel of the profiles library, which the console cannot link, so the console holds it
// through this interface (ConsoleContext::imageNamer). No namer installed means donor systems
// cannot be assigned.

#include <QString>

#include <optional>

namespace kes {

class ImageNamer {
public:
    virtual ~ImageNamer() = default;
    // Asks for the name of the image the donor system is to capture and reserves it in the
    // image store; the name, or nullopt when the administrator left the panel (nothing reserved).
    virtual std::optional<QString> name(const QString& donorName) = 0;
    // Removes the reservation of a name this namer gave (the donor's assignment was abandoned).
    // False when it could not be removed (the message has been shown).
    virtual bool drop(const QString& imageName) = 0;
};

} // namespace kes
