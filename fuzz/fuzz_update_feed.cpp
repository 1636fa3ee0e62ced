// The update feed parser fed arbitrary documents. Besides memory safety, every item it accepts
// must hold what the updater relies on, and must read back the same from the XML the release
// command writes for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/Update/UpdateFeed.h"

using namespace duvela::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    const auto feed = parseUpdateFeed(xml);
    if (!feed) return 0;
    std::vector<std::string> items;
    for (const auto& item : *feed) {
        if (item.version.empty() || item.length == 0 || item.signature.empty() ||
            !item.url.starts_with("https://") || item.displayVersion.empty())
            std::abort();
        items.push_back(updateFeedItemXML(item));
    }
    const auto again = parseUpdateFeed(updateFeedXML(items));
    if (!again || *again != *feed) std::abort();
    return 0;
}
