#pragma once
// A spin box whose up and down steps follow given rules (the scheduler's wrapping day, hour
// and minute spinners).

#include <QSpinBox>

#include <functional>

namespace kes {

class StepSpinBox : public QSpinBox {
public:
    using Step = std::function<int(int)>;

    explicit StepSpinBox(QWidget* parent = nullptr) : QSpinBox(parent) {}

    void setSteps(Step up, Step down) {
        m_up = std::move(up);
        m_down = std::move(down);
    }

    void stepBy(int steps) override {
        if (!m_up || !m_down) {
            QSpinBox::stepBy(steps);
            return;
        }
        int value = this->value();
        for (; steps > 0; --steps)
            value = m_up(value);
        for (; steps < 0; ++steps)
            value = m_down(value);
        setValue(value);
    }

protected:
    StepEnabled stepEnabled() const override {
        return (m_up && m_down) ? (StepUpEnabled | StepDownEnabled) : QSpinBox::stepEnabled();
    }

private:
    Step m_up, m_down;
};

} // namespace kes
