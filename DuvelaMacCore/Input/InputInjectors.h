// Builds the pointer and keyboard injectors with their hooks on the input service and one shared
// input jam. The engine builds its injectors this way when it is created, wires their slots to
// the stream server and keeps their targets current.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "DuvelaMacCore/Input/FrontAppChangeWatch.h"
#include "DuvelaMacCore/Input/InputLog.h"
#include "DuvelaMacCore/Input/KeyboardInjector.h"
#include "DuvelaMacCore/Input/PointerInjector.h"
#include "Platform/Input/InputService.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

struct InputInjectors {
    struct Queues {
        std::shared_ptr<platform::Queue> pointer;
        std::shared_ptr<platform::Queue> keyboard;
        // Times the pointer's layout hold; any queue other than the pointer's.
        std::shared_ptr<platform::Queue> global;
    };

    struct Options {
        // Seconds between the clicks of a double click; the desktop's setting.
        double doubleClickInterval = 0.4;
        // The setting "keyboardPostToPid", read once when the injectors are built: typing goes
        // only to the process that owns the active window.
        bool keyboardPostToPid = false;
        // Follows front-application changes for the keyboard rules and re-reports the target;
        // by default the process-wide watch.
        std::shared_ptr<FrontAppChangeWatch> watch;
    };

    struct Pair {
        std::shared_ptr<PointerInjector> pointer;
        std::shared_ptr<KeyboardInjector> keyboard;
    };

    static Pair make(InputLog log, std::shared_ptr<platform::InputService> service, Queues queues,
                     Options options);

    static PointerInjector::System pointerSystem(std::shared_ptr<platform::InputService> service);
    static KeyboardInjector::System keyboardSystem(std::shared_ptr<platform::InputService> service,
                                                   std::shared_ptr<FrontAppChangeWatch> watch,
                                                   bool postToPid);
};

}  // namespace duvela
