/*
 * Builds the pointer and keyboard injectors and connects them to the platform's input service.
 * Each injector gets a table of small functions, so its own code asks for facts and posts events
 * without naming the service. The two share one jam object, and the front-application watch feeds
 * the keyboard side. The functions hold the service by shared pointer and so keep it alive as long
 * as they exist.
 */
#include "DuvelaMacCore/Input/InputInjectors.h"

namespace duvela {

namespace {

KeyboardDecider::SecureFocus secureFocus(platform::FocusedField field) {
    switch (field) {
        case platform::FocusedField::notSecure:
            return KeyboardDecider::SecureFocus::notSecure;
        case platform::FocusedField::secure:
            return KeyboardDecider::SecureFocus::secure;
        case platform::FocusedField::unknown:
            return KeyboardDecider::SecureFocus::unknown;
    }
    // Reached only for a value outside the enumeration. With no default case, a compiler can warn
    // when a new enumerator is left out.
    return KeyboardDecider::SecureFocus::unknown;
}

// Posts one keyboard action, to every window or only to process `pid`.
void postAction(platform::InputService& service, const KeyboardDecider::Action& action,
                std::optional<std::int32_t> pid) {
    // Whatever is not text is taken as a key action; std::get would throw for any other
    // alternative.
    if (const auto* text = std::get_if<KeyboardDecider::TextAction>(&action))
        service.postText(text->units, pid);
    else
        service.postKey(std::get<KeyboardDecider::KeyAction>(action).code, pid);
}

}  // namespace

// Wraps the service for the pointer injector and filters display facts on the way, so that sizes
// it receives are either positive or absent.
PointerInjector::System InputInjectors::pointerSystem(
    std::shared_ptr<platform::InputService> service) {
    PointerInjector::System s;
    s.preflight = [service] { return service->postingPermitted(); };
    s.display = [service](platform::DisplayID id) {
        auto facts = service->display(id);
        // Bounds and mode size are judged separately: bounds of 1920 by 0 are dropped while a
        // valid mode size is kept.
        if (facts.bounds && !(facts.bounds->width > 0 && facts.bounds->height > 0))
            facts.bounds.reset();
        if (facts.modePixelSize &&
            !(facts.modePixelSize->width > 0 && facts.modePixelSize->height > 0))
            facts.modePixelSize.reset();
        return facts;
    };
    s.cursor = [service] { return service->cursorLocation(); };
    s.hardwareButtonDown = [service] { return service->leftButtonDown(); };
    s.cursorReturnAllowed = [service](DisplayPoint p) { return service->pointOnAnyDisplay(p); };
    s.post = [service](const PointerDecider::Action& action) {
        if (const auto* mouse = std::get_if<platform::MouseEvent>(&action))
            service->postMouse(*mouse);
        else
            service->postWheel(std::get<platform::WheelEvent>(action));
    };
    return s;
}

// Wraps the service and the watch for the keyboard injector. A missing front application is passed
// on as none, not as a made-up process.
KeyboardInjector::System InputInjectors::keyboardSystem(
    std::shared_ptr<platform::InputService> service, std::shared_ptr<FrontAppChangeWatch> watch,
    bool postToPid) {
    KeyboardInjector::System s;
    s.frontPID = [service]() -> std::optional<std::int32_t> {
        auto front = service->frontApplication();
        if (!front) return std::nullopt;
        return front->pid;
    };
    s.modifiersHeld = [service] { return service->modifiersHeld(); };
    s.post = [service](const KeyboardDecider::Action& action) {
        postAction(*service, action, std::nullopt);
    };
    s.permitted = [service] { return service->postingPermitted(); };
    s.frontApp = [service]() -> std::optional<KeyboardDecider::FrontApp> {
        auto front = service->frontApplication();
        if (!front) return std::nullopt;
        return KeyboardDecider::FrontApp{front->pid, front->appID, front->executablePath,
                                         front->name};
    };
    s.secondsSinceKeyDown = [service] { return service->secondsSinceUserKeyDown(); };
    s.secondsSinceFrontChange = [watch] { return watch->secondsSinceChange(); };
    s.secureFocus = [service](std::int32_t pid) { return secureFocus(service->focusedField(pid)); };
    s.displayBounds = [service](std::uint32_t id) -> std::optional<PointRect> {
        auto bounds = service->display(id).bounds;
        // An empty rectangle is reported as none, the same rule the pointer side applies to its
        // bounds.
        if (bounds && bounds->width > 0 && bounds->height > 0) return bounds;
        return std::nullopt;
    };
    // Set only on request; otherwise the member keeps its initial value and posting goes through
    // the general function above.
    if (postToPid)
        s.postToPid = [service](const KeyboardDecider::Action& action, std::int32_t pid) {
            postAction(*service, action, pid);
        };
    s.keyboardGrabbed = [service] { return service->keyboardGrabbedElsewhere(); };
    s.ownPID = [service] { return service->ownProcessID(); };
    return s;
}

InputInjectors::Pair InputInjectors::make(InputLog log,
                                          std::shared_ptr<platform::InputService> service,
                                          Queues queues, Options options) {
    // Without a watch in the options, the process-wide one is used, and its change time is then
    // shared with its other users.
    auto watch = options.watch ? options.watch : FrontAppChangeWatch::shared();
    // One object goes to both injectors; with one each, neither would see the other's state.
    auto jam = std::make_shared<InputJamBox>();
    auto pointer =
        PointerInjector::make(log, pointerSystem(service), jam, options.doubleClickInterval,
                              {queues.pointer, queues.global});
    auto keyboard = KeyboardInjector::make(
        log, keyboardSystem(service, watch, options.keyboardPostToPid), jam, queues.keyboard);
    // A change of the front application alone re-reports the typing target to a phone that
    // asked for it.
    watch->start(*service);
    // The watch refers to the keyboard injector weakly, while that injector's functions hold the
    // watch strongly. A strong reference here would form a cycle and keep both alive.
    watch->onChange.setWeak(keyboard,
                            [](KeyboardInjector& k, std::monostate) { k.reportTarget(); });
    // The pointers are moved out last, since the handler registration above still needs the
    // keyboard one.
    return {std::move(pointer), std::move(keyboard)};
}

}  // namespace duvela
