/*
 * Keeps the last reading and a deadline between polls; observe clears the deadline once posting
 * works or the time has run out.
 */
#include "Duvela/Model/Policies/PointerAccessWatch.h"

namespace duvela {

void PointerAccessWatch::begin(Date now) {
    if (last && last->post) return;
    watchUntil = now + watchSeconds;
}

PointerAccessWatch::Observation PointerAccessWatch::observe(bool post, bool ax, Date now) {
    Observation observation;
    // Must run before last is overwritten; the first reading always counts as a change.
    observation.logChange = !last || last->post != post || last->ax != ax;
    last = Reading{post, ax};
    if (post) watchUntil.reset();
    if (watchUntil && now > *watchUntil) watchUntil.reset();
    observation.permitted = post;
    observation.needsRelaunch = ax && !post;
    observation.keepWatching = watchUntil.has_value();
    return observation;
}

}  // namespace duvela
