// The support report's readers of run-log files, fed arbitrary file contents: line splitting,
// the substring filters, JSON parsing and every digest, including lines that are not UTF-8, not
// JSON, or far longer than any the logger writes. Besides memory safety the texts built from the
// result must stay valid UTF-8 and the digest's own promises must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "DuvelaMacCore/Checks/ReportCipherSummary.h"
#include "DuvelaMacCore/Checks/ReportLogDigest.h"
#include "DuvelaMacCore/Checks/ReportLogLines.h"
#include "DuvelaMacCore/Checks/ReportSendSummary.h"
#include "DuvelaProtocol/UnicodeText.h"

using namespace duvela;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ReportLogDigest::Values digest;
    ReportCipherSummary::Values ciphers;
    ReportSendSummary::Values sends;
    std::size_t lines = 0;
    ReportLogLines::forEachLine(bytes, [&](std::string_view line) {
        if (line.size() > ReportLogLines::maxLineBytes) std::abort();
        ++lines;
        ReportLogDigest::digestText(line, digest);
        ReportCipherSummary::countText(line, ciphers);
        ReportSendSummary::collectText(line, sends);
        return true;
    });
    if (lines > size + 1) std::abort();

    const std::string texts[] = {
        ReportLogDigest::rateText(digest, 60),
        ReportLogDigest::marksText(digest),
        ReportCipherSummary::text(ciphers.control, ciphers.video),
        ReportSendSummary::text(sends.queueWait, sends.send, sends.processed),
    };
    for (const auto& text : texts)
        if (!unicode::isValidUTF8(text)) std::abort();
    for (const auto& mark : digest.marks)
        if (mark.code.empty() || mark.code.size() > 8) std::abort();
    if (digest.scaleLast.has_value() != digest.scaleMin.has_value()) std::abort();
    return 0;
}
