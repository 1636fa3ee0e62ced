// What the person is told of a move into ~/Applications that did not take: what went wrong and
// where the two copies are now. Set by the move when it fails; the misplaced-copy banner and the
// alert shown at that moment word it.
#pragma once

#include <optional>
#include <string>

namespace duvela {

struct MoveFailureNote {
    enum class Kind {
        folder,              // ~/Applications could not be made
        copy,                // this copy's files could not be copied
        place,               // the finished copy could not take the install's place
        copyNotVerified,     // the copy did not check out as this copy's and was removed
        installNotVerified,  // the copy in place did not check out and was not started
        trashRefused,        // the trash refused the copy in place: it went back where it was
        keptAside,           // ... and it could not go back: it is kept beside, hidden
    };
    Kind kind = Kind::copy;
    // The system's or the trash's own words for what failed (empty: none), and the file they are
    // about, named as the person knows it.
    std::string reason;
    std::string file;
    // This copy's folder, and where the copy that was in ~/Applications is now (none: there was
    // none).
    std::string running;
    std::optional<std::string> previous;
    friend bool operator==(const MoveFailureNote&, const MoveFailureNote&) = default;
};

}  // namespace duvela
