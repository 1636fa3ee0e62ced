// The observers of one engine, told on the main queue. An observer may remove itself or another
// one while they are being told: a removed observer is not called afterwards, and one added
// meanwhile waits for the next change. Used by every implementation of the engine's face.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DuvelaMacCore/Engine/EngineApi.h"

namespace duvela {

class EngineObservers {
  public:
    EngineApi::ObserverID add(EngineObserver observer);
    void remove(EngineApi::ObserverID id);
    std::size_t size() const { return entries_.size(); }

    void notifyChanged() const;
    void notifyReceiverUnpaired(const std::string& deviceID) const;

  private:
    using Entry = std::pair<EngineApi::ObserverID, std::shared_ptr<const EngineObserver>>;
    template <class Call>
    void notify(Call call) const;
    bool contains(EngineApi::ObserverID id) const;

    std::vector<Entry> entries_;
    EngineApi::ObserverID nextID_ = 1;
};

}  // namespace duvela
