#pragma once
// The profile wizard seam. A deployment engine library used to show its own profile wizard;
// here the wizard is part of the console (profiles/), and no engine shows a window. Callers
// treat its answer like any engine status: 0 a profile was defined in the record (and its
// summary text filled in), 32 the user left the wizard, 33 a severe failure. A console with
// no wizard answers 32, so the caller goes on as if the user had left it.

#include "engine/engine.h"

#include <QString>

#include <cstdint>

namespace kes {

class ProfileWizard {
public:
    virtual ~ProfileWizard() = default;
    virtual std::int32_t GetProfileWizardDetails(ProfileRecord& record, QString& text) = 0;
};

} // namespace kes
