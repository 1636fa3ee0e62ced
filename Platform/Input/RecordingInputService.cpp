/*
 * Keeps posts and facts in separately locked stores, so input logic can run without a desktop. The
 * four post methods all end in record, which appends to the list and then calls the hook; queries
 * read the facts under their lock and return copies. Posting does not consult the permitted fact,
 * so events are recorded even when it is false.
 */
#include "Platform/Input/RecordingInputService.h"

namespace duvela::platform {

namespace {

// Right and bottom edges are outside: with x from 0 to 100, 99.5 is in and 100 is not, so
// adjoining displays never both claim a point.
bool contains(const PointRect& r, DisplayPoint p) {
    return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY();
}

}  // namespace

// The list's lock is released before the hook runs, so the hook may read the posts or change facts
// without deadlock.
void RecordingInputService::record(Posted event) {
    posted_.withLock([&](auto& list) { list.push_back(event); });
    auto hook = afterPost_.get();
    if (hook) hook(event);
}

// Runs the observer on the calling thread and changes no fact, so set the new front application
// first.
void RecordingInputService::noteFrontChanged() {
    auto observer = observer_.get();
    if (observer) observer();
}

bool RecordingInputService::postingPermitted() {
    return facts_.read([](const Facts& f) { return f.permitted; });
}

void RecordingInputService::postMouse(const MouseEvent& event) {
    // The cursor moves before the event is recorded, so a hook already sees the new position.
    facts_.withLock([&](Facts& f) {
        if (f.cursorFollowsPosts) f.cursor = event.point;
    });
    record(event);
}

void RecordingInputService::postWheel(const WheelEvent& event) {
    record(event);
}

void RecordingInputService::postKey(std::uint16_t virtualKey,
                                    std::optional<std::int32_t> toProcess) {
    record(Key{virtualKey, toProcess});
}

void RecordingInputService::postText(std::u16string_view units,
                                     std::optional<std::int32_t> toProcess) {
    record(Text{std::u16string(units), toProcess});
}

std::optional<DisplayPoint> RecordingInputService::cursorLocation() {
    return facts_.read([](const Facts& f) { return f.cursor; });
}

bool RecordingInputService::leftButtonDown() {
    return facts_.read([](const Facts& f) { return f.leftButtonDown; });
}

bool RecordingInputService::modifiersHeld() {
    return facts_.read([](const Facts& f) { return f.modifiersHeld; });
}

std::optional<double> RecordingInputService::secondsSinceUserKeyDown() {
    return facts_.read([](const Facts& f) { return f.secondsSinceUserKeyDown; });
}

// An unknown display yields a default InputDisplay.
InputDisplay RecordingInputService::display(DisplayID display) {
    return facts_.read([&](const Facts& f) {
        auto it = f.displays.find(display);
        return it == f.displays.end() ? InputDisplay{} : it->second;
    });
}

bool RecordingInputService::pointOnAnyDisplay(DisplayPoint point) {
    return facts_.read([&](const Facts& f) {
        // Displays without bounds are skipped.
        for (const auto& [id, d] : f.displays)
            if (d.bounds && contains(*d.bounds, point)) return true;
        return false;
    });
}

std::int32_t RecordingInputService::ownProcessID() {
    return facts_.read([](const Facts& f) { return f.ownPID; });
}

std::optional<FrontApplication> RecordingInputService::frontApplication() {
    return facts_.read([](const Facts& f) { return f.front; });
}

FocusedField RecordingInputService::focusedField(std::int32_t pid) {
    // The pid is only logged; the answer is the same for every process.
    focusQueries_.withLock([&](auto& list) { list.push_back(pid); });
    return facts_.read([](const Facts& f) { return f.focusedField; });
}

bool RecordingInputService::keyboardGrabbedElsewhere() {
    return facts_.read([](const Facts& f) { return f.keyboardGrabbed; });
}

void RecordingInputService::setFrontApplicationObserver(std::function<void()> observer) {
    observer_.set(std::move(observer));
}

}  // namespace duvela::platform
