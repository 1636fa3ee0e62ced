// The two states of the support report that the report pane shows: the report itself (none yet,
// being built, built and handed over, failed) and the copy the user saved somewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace duvela {

struct ReportState {
    // What the file manager answered the last time it was asked to show the report: shown, not
    // shown (the person is told its folder instead), or no answer before the wait ended (nothing
    // is said of it).
    enum class Shown { shown, notShown, noAnswer };

    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Building {
        friend bool operator==(const Building&, const Building&) = default;
    };
    struct Ready {
        std::filesystem::path url;
        std::int64_t bytes = 0;  // 0 when the size could not be read
        bool mailOpened = false;
        // Without a mail, what the file manager answered.
        Shown fileShown = Shown::shown;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Failed {
        std::string text;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<Idle, Building, Ready, Failed> value = Idle{};

    bool isBuilding() const { return std::holds_alternative<Building>(value); }
    friend bool operator==(const ReportState&, const ReportState&) = default;
};

struct ReportCopyState {
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    struct Saved {
        std::filesystem::path url;
        friend bool operator==(const Saved&, const Saved&) = default;
    };
    struct Failed {
        std::string text;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<None, Saved, Failed> value = None{};

    friend bool operator==(const ReportCopyState&, const ReportCopyState&) = default;
};

}  // namespace duvela
