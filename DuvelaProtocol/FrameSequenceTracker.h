// Turns successive frame-tag readings into observations: the first tag, a newer tag with the
// number of tags skipped, a repeated picture, a tag behind the last one, or no tag at all.
// Owned by whoever reads tags (the capturer); a plain value, used on its owner's queue.
#pragma once

#include <cstdint>
#include <optional>

namespace duvela {

struct FrameSequenceTracker {
    struct Observation {
        // `newTag` is the observation called "new" (a C++ keyword).
        enum class Kind { first, newTag, duplicate, reset, unreadable };
        Kind kind = Kind::unreadable;
        // Tag numbers between the last tag and this one; only meaningful for `newTag`.
        int skipped = 0;

        static Observation first() { return {Kind::first, 0}; }
        static Observation newTag(int skipped) { return {Kind::newTag, skipped}; }
        static Observation duplicate() { return {Kind::duplicate, 0}; }
        static Observation reset() { return {Kind::reset, 0}; }
        static Observation unreadable() { return {Kind::unreadable, 0}; }

        friend bool operator==(const Observation& a, const Observation& b) {
            return a.kind == b.kind && (a.kind != Kind::newTag || a.skipped == b.skipped);
        }
    };

    std::optional<std::uint16_t> last;

    Observation observe(std::optional<std::uint16_t> reading);
};

}  // namespace duvela
