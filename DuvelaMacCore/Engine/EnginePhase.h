// The engine's phase, the one state every view shows: listening for a phone, preparing its chain,
// streaming to it, lingering after it left, failed, or stopped. A plain value; the owner
// republishes it only when it differs by this equality.
//
// The phase names the phone it serves by the stream server's description of it (`Peer`, the
// receiver record, compared field by field); the engine instantiates it with that record.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "DuvelaMacCore/Engine/EngineFailure.h"

namespace duvela {

enum class PhaseKind { preparing, streaming, lingering, failed, stopped, listening };

// "preparing", "streaming", "lingering", "failed", "stopped", "listening".
std::string_view phaseLogName(PhaseKind kind);

template <std::equality_comparable Peer>
class EnginePhase {
  public:
    using Date = std::chrono::system_clock::time_point;

    EnginePhase() = default;  // stopped

    static EnginePhase preparing(Peer peer) { return EnginePhase(Preparing{std::move(peer)}); }
    static EnginePhase streaming(Peer peer) { return EnginePhase(Streaming{std::move(peer)}); }
    static EnginePhase lingering(Date until) { return EnginePhase(Lingering{until}); }
    // Lingering while the countdown is held (the machine or its screens sleep): no end is known.
    static EnginePhase lingeringWithoutDeadline() { return EnginePhase(Lingering{std::nullopt}); }
    static EnginePhase failed(EngineFailure failure) {
        return EnginePhase(Failed{std::move(failure)});
    }
    static EnginePhase stopped() { return EnginePhase(Stopped{}); }
    static EnginePhase listening() { return EnginePhase(Listening{}); }

    PhaseKind kind() const { return static_cast<PhaseKind>(value_.index()); }
    std::string_view logName() const { return phaseLogName(kind()); }
    bool is(PhaseKind k) const { return kind() == k; }

    // The phone of a preparing or streaming phase.
    const Peer* peer() const {
        if (const auto* p = std::get_if<Preparing>(&value_)) return &p->peer;
        if (const auto* s = std::get_if<Streaming>(&value_)) return &s->peer;
        return nullptr;
    }
    // Lingering: when it ends, or none while it waits without a deadline. Other phases: none.
    std::optional<Date> lingerUntil() const {
        if (const auto* l = std::get_if<Lingering>(&value_)) return l->until;
        return std::nullopt;
    }
    bool isLingeringWithoutDeadline() const {
        const auto* l = std::get_if<Lingering>(&value_);
        return l && !l->until;
    }
    const EngineFailure* failure() const {
        if (const auto* f = std::get_if<Failed>(&value_)) return &f->failure;
        return nullptr;
    }

    friend bool operator==(const EnginePhase&, const EnginePhase&) = default;

  private:
    struct Preparing {
        Peer peer;
        friend bool operator==(const Preparing&, const Preparing&) = default;
    };
    struct Streaming {
        Peer peer;
        friend bool operator==(const Streaming&, const Streaming&) = default;
    };
    struct Lingering {
        std::optional<Date> until;
        friend bool operator==(const Lingering&, const Lingering&) = default;
    };
    struct Failed {
        EngineFailure failure;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Stopped {
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    struct Listening {
        friend bool operator==(const Listening&, const Listening&) = default;
    };
    // In the order of PhaseKind.
    using Value = std::variant<Preparing, Streaming, Lingering, Failed, Stopped, Listening>;

    // Each case is made in place: moving a whole variant in makes GCC see uninitialised
    // alternatives.
    template <class Case>
    explicit EnginePhase(Case value) : value_(std::in_place_type<Case>, std::move(value)) {}

    Value value_{Stopped{}};
};

}  // namespace duvela
