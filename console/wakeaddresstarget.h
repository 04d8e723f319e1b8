#pragma once
// What the site window needs of the wake tool: while the tool is open, the scan hands it the
// address of every newly found system. The tool itself lives with the tools; the program
// hands it to the site window.

#include <QString>

#include <cstdint>

namespace kes {

class WakeAddressTarget {
public:
    virtual ~WakeAddressTarget() = default;
    virtual bool wakeToolOpen() const = 0;
    // Adds the address with its tag to the tool's list, with the list's limit and message;
    // false when the list is full.
    virtual bool AddAddress(const QString& address, std::int32_t tag) = 0;
};

} // namespace kes
