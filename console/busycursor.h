#pragma once
// The hourglass pointer for as long as the object lives (nothing without a GUI application).

namespace kes {

class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    bool m_set = false;
};

} // namespace kes
