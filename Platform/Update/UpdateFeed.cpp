/*
 * Turns a feed's XML into items and writes items back out as XML. The parse hands the whole text
 * to expat in one call; expat's callbacks keep a stack of open elements and the latest text in a
 * FeedReader, which fills one item at a time and checks it at its closing tag. The first failure
 * is kept and stops the parser, so a caller gets either the complete list or one error. Writing
 * uses no parser: items are made as strings with escaped values, then wrapped in the rss and
 * channel elements.
 */
#include "Platform/Update/UpdateFeed.h"

#include <expat.h>

#include <charconv>
#include <memory>
#include <optional>

namespace duvela::platform {

namespace {

// Expat puts this character between a namespace's address and the local name. XML 1.0 does not
// allow it in a document, so a joined name cannot be mistaken for a plain one.
constexpr char separator = '\x01';
// A text value longer than this is not a version, an address or a signature.
constexpr std::size_t maxValueBytes = 4096;

struct ParserDeleter {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// Where the parser is, as far as the feed's shape is concerned.
struct FeedReader {
    // Borrowed: parseUpdateFeed owns the parser, and sets this before any callback can run.
    XML_Parser parser = nullptr;
    std::vector<std::string> path;  // element names, "ns\x01local" for namespaced ones
    // Engaged only between an item's opening and closing tags, so an engaged item at depth 4 means
    // a direct child of rss, channel, item.
    std::optional<UpdateFeedItem> item;
    bool sawVersion = false;
    // The characters since the last tag, opening or closing.
    std::string text;
    std::vector<UpdateFeedItem> items;
    bool sawChannel = false;
    std::optional<UpdateFeedError> error;

    // Only the first error is kept, because expat may still deliver a callback after being
    // stopped, such as the end of an empty element, and a later failure must not replace the
    // cause.
    void fail(UpdateFeedError::Kind kind, std::string detail) {
        if (!error) error = UpdateFeedError{kind, std::move(detail)};
        XML_StopParser(parser, XML_FALSE);
    }

    // Names are matched by the namespace's address, not by prefix, so a feed may bind any prefix
    // to it.
    static std::string feedName(std::string_view local) {
        return std::string(updateFeedNamespace) + separator + std::string(local);
    }

    // The element is pushed before the checks, so the depth counts it: rss is 1, channel 2, item 3
    // and an item's values 4. Elements elsewhere are tracked but otherwise ignored.
    void start(const char* name, const char** attributes) {
        const std::string element = name;
        path.push_back(element);
        text.clear();
        if (path.size() == 1 && element != "rss")
            return fail(UpdateFeedError::Kind::notFeed, element);
        if (path.size() == 2 && element == "channel") sawChannel = true;
        if (path.size() == 3 && path[1] == "channel" && element == "item") {
            item.emplace();
            sawVersion = false;
            return;
        }
        if (!item || path.size() != 4) return;
        // The element's presence sets the flag; its text is not read.
        if (element == feedName("critical")) item->critical = true;
        if (element != "enclosure") return;
        // Expat passes names and values alternately, with a null after the last pair.
        for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
            const std::string_view key = attributes[i];
            const std::string_view value = attributes[i + 1];
            if (value.size() > maxValueBytes)
                return fail(UpdateFeedError::Kind::badItem, "enclosure");
            if (key == "url") {
                item->url = value;
            } else if (key == "length") {
                // The whole value must be a decimal number that fits 64 bits: "123" gives 123,
                // while "12x", " 123", "-1" and an overflowing number are refused.
                std::uint64_t length = 0;
                const auto [end, problem] =
                    std::from_chars(value.data(), value.data() + value.size(), length);
                if (value.empty() || problem != std::errc{} || end != value.data() + value.size())
                    return fail(UpdateFeedError::Kind::badItem, "length");
                item->length = length;
            } else if (key == feedName("signature")) {
                item->signature = value;
            }
        }
    }

    // Closes the innermost element, whose text the caller has already trimmed. Depth 4 stores a
    // value and depth 3 finishes the item; the name is popped last because both tests count the
    // element being closed.
    void end() {
        if (path.empty()) return;
        const std::string element = path.back();
        if (item && path.size() == 4) {
            // This holds for every direct child of an item, including ones whose text is not used,
            // such as the title.
            if (text.size() > maxValueBytes) return fail(UpdateFeedError::Kind::badItem, "value");
            // A repeated element replaces the earlier value, so the last one counts.
            if (element == feedName("version")) {
                item->version = text;
                sawVersion = true;
            } else if (element == feedName("displayVersion")) {
                item->displayVersion = text;
            } else if (element == feedName("minimumSystem")) {
                item->minimumSystem = text;
            } else if (element == feedName("releaseNotes")) {
                item->releaseNotes = text;
            }
        }
        // Required values can be judged only here, since an item's children may come in any order.
        // A missing length and a length of 0 look the same and are both refused.
        if (item && path.size() == 3) {
            if (!sawVersion || item->version.empty())
                return fail(UpdateFeedError::Kind::badItem, "version");
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test; it is case-sensitive.
            if (item->url.rfind("https://", 0) != 0)
                return fail(UpdateFeedError::Kind::badItem, "url");
            if (item->length == 0) return fail(UpdateFeedError::Kind::badItem, "length");
            if (item->signature.empty()) return fail(UpdateFeedError::Kind::badItem, "signature");
            if (item->displayVersion.empty()) item->displayVersion = item->version;
            items.push_back(std::move(*item));
            // Moving the value out leaves the optional engaged. Without the reset, children of a
            // later channel element that is not an item would be taken for this item's values.
            item.reset();
        }
        path.pop_back();
        text.clear();
    }
};

// Cuts white space at both ends: for "\n 1.5 \n" the first kept index is 2 and the last 4, so 4 -
// 2 + 1 = 3 characters remain. Text of white space alone becomes empty.
void trim(std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Serves both element text and attribute values. Apostrophes stay as they are, because the
// attributes written here are in double quotes. Each input character is looked at once, so the "&"
// of a reference just written is not escaped again.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // Kept as references: a parser turns raw ones into spaces or line feeds.
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string UpdateFeedError::description() const {
    switch (kind) {
        case Kind::tooLarge:
            return "the feed is too large";
        case Kind::notXML:
            return "the feed is not XML: " + detail;
        case Kind::notFeed:
            return "not an update feed: " + detail;
        case Kind::badItem:
            return "a feed item is malformed: " + detail;
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return "feed error";
}

std::expected<std::vector<UpdateFeedItem>, UpdateFeedError> parseUpdateFeed(std::string_view xml) {
    // Checked before any parsing; the bound also keeps the size within the int that XML_Parse
    // takes.
    if (xml.size() > maxUpdateFeedBytes)
        return std::unexpected(UpdateFeedError{UpdateFeedError::Kind::tooLarge, {}});
    // Naming the encoding here overrides the one the document declares.
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS("UTF-8", separator));
    if (!parser) return std::unexpected(UpdateFeedError{UpdateFeedError::Kind::notXML, "memory"});
    // Lives on this stack frame, which is enough: expat calls back only from within XML_Parse
    // below.
    FeedReader reader;
    reader.parser = parser.get();
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(
        parser.get(),
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            static_cast<FeedReader*>(data)->start(name, attributes);
        },
        [](void* data, const XML_Char*) {
            auto* self = static_cast<FeedReader*>(data);
            // Trimming must come first, since end() measures and stores the text as it finds it.
            trim(self->text);
            self->end();
        });
    XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* s, int length) {
        auto* self = static_cast<FeedReader*>(data);
        // Expat may deliver one value in several pieces. The text may pass the bound by one piece
        // and then stops growing, which leaves it long enough for end() to notice.
        if (self->text.size() <= maxValueBytes)
            self->text.append(s, static_cast<std::size_t>(length));
    });
    // A feed has no document type: refusing one refuses every entity trick with it.
    XML_SetStartDoctypeDeclHandler(
        parser.get(), [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
            static_cast<FeedReader*>(data)->fail(UpdateFeedError::Kind::notFeed, "document type");
        });
    // The last argument marks this as the final piece, so an element left open is an error rather
    // than a wait for more.
    const auto status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    // Asked before the status: a stopped parser also reports a failure, and its "aborted" would
    // hide the real reason.
    if (reader.error) return std::unexpected(*reader.error);
    if (status != XML_STATUS_OK)
        return std::unexpected(UpdateFeedError{UpdateFeedError::Kind::notXML,
                                               XML_ErrorString(XML_GetErrorCode(parser.get()))});
    // A channel without items is a valid feed and gives an empty list; only a missing channel is
    // an error.
    if (!reader.sawChannel)
        return std::unexpected(UpdateFeedError{UpdateFeedError::Kind::notFeed, "channel"});
    return reader.items;
}

// The result is a fragment: its `duvela:` prefix is declared by the rss element that updateFeedXML
// writes. Empty optional values are left out. Nothing is validated here, so an item without a
// version or signature is written all the same and refused on reading.
std::string updateFeedItemXML(const UpdateFeedItem& item) {
    std::string xml = "    <item>\n";
    xml += "      <title>Duvela " + escaped(item.displayVersion) + "</title>\n";
    xml += "      <duvela:version>" + escaped(item.version) + "</duvela:version>\n";
    xml += "      <duvela:displayVersion>" + escaped(item.displayVersion) +
           "</duvela:displayVersion>\n";
    if (!item.minimumSystem.empty())
        xml += "      <duvela:minimumSystem>" + escaped(item.minimumSystem) +
               "</duvela:minimumSystem>\n";
    if (item.critical) xml += "      <duvela:critical/>\n";
    if (!item.releaseNotes.empty())
        xml +=
            "      <duvela:releaseNotes>" + escaped(item.releaseNotes) + "</duvela:releaseNotes>\n";
    xml += "      <enclosure url=\"" + escaped(item.url) + "\" length=\"" +
           std::to_string(item.length) + "\" type=\"application/gzip\" duvela:signature=\"" +
           escaped(item.signature) + "\"/>\n";
    xml += "    </item>\n";
    return xml;
}

std::string updateFeedXML(const std::vector<std::string>& itemsXML) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:duvela=\"" +
        std::string(updateFeedNamespace) + "\">\n  <channel>\n    <title>Duvela</title>\n";
    // Inserted as it stands, so each string must already be escaped XML.
    for (const auto& item : itemsXML) xml += item;
    xml += "  </channel>\n</rss>\n";
    return xml;
}

}  // namespace duvela::platform
