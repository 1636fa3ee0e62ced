/*
 * Builds, reads and writes the stream configuration. The factory fills in the sender's version
 * numbers, decoding insists only on what a stream cannot do without, and an unfamiliar codec is
 * recorded beside a placeholder instead of failing the message. A reader therefore has to look at
 * the unknown-codec member before acting on the codec.
 */
#include "DuvelaProtocol/StreamConfigMessage.h"

#include "DuvelaProtocol/DuvelaProtocolInfo.h"

namespace duvela {

// The values are stored as given, without range checks. Features, addresses, name, proof and the
// like are left for the caller to set before encoding.
StreamConfigMessage StreamConfigMessage::make(std::uint32_t sessionID, VideoCodecName codec,
                                              std::int64_t width, std::int64_t height,
                                              std::int64_t fps, std::uint16_t udpPort,
                                              std::optional<FrameTag::Placement> tag) {
    StreamConfigMessage m;
    m.sessionID = sessionID;
    m.codec = codec;
    m.width = width;
    m.height = height;
    m.fps = fps;
    m.udpPort = udpPort;
    m.tag = tag;
    m.protocolVersion = DuvelaProtocolInfo::version;
    m.minReceiverVersion = DuvelaProtocolInfo::minReceiverVersion;
    return m;
}

StreamConfigMessage StreamConfigMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "StreamConfigMessage");
    StreamConfigMessage m;
    m.sessionID = r.required<std::uint32_t>("sessionID");
    m.width = r.required<std::int64_t>("width");
    m.height = r.required<std::int64_t>("height");
    m.fps = r.required<std::int64_t>("fps");
    m.udpPort = r.required<std::uint16_t>("udpPort");
    // A recognised name sets the codec and leaves the unknown-codec member empty, which is what
    // marks the codec as real.
    if (auto codec = r.lenient<VideoCodecName>("codec")) {
        m.codec = *codec;
    } else {
        // Fetches the raw value to keep its text: "av1" is stored as hevc with unknown codec
        // "av1". A missing key or a value that is not a string has no text to keep and is recorded
        // as "?", so the member is set in each failing case.
        const json::Value* raw = r.find("codec");
        m.codec = VideoCodecName::hevc;
        m.unknownCodec = raw != nullptr && raw->is_string() ? raw->get<std::string>() : "?";
    }
    m.tag = r.lenient<FrameTag::Placement>("tag");
    m.features = r.lenient<std::vector<std::string>>("features");
    m.macSide = r.lenient<MacSide>("macSide");
    m.protocolVersion = r.lenient<std::uint8_t>("protocolVersion");
    m.minReceiverVersion = r.lenient<std::uint8_t>("minReceiverVersion");
    m.hosts = r.lenient<std::vector<std::string>>("hosts");
    m.name = r.lenient<std::string>("name");
    m.macProof = r.lenient<Bytes>("macProof");
    m.appVersion = r.lenient<std::string>("appVersion");
    m.directConnect = r.lenient<bool>("directConnect");
    m.rebuiltAfterLinger = r.lenient<bool>("rebuiltAfterLinger");
    return m;
}

// The codec is written from its enum member alone. Encoding a message that was decoded with an
// unknown codec therefore writes "hevc", not the name that was received.
json::Value StreamConfigMessage::encodeJSON() const {
    return json::ObjectWriter()
        .put("sessionID", sessionID)
        .put("codec", codec)
        .put("width", width)
        .put("height", height)
        .put("fps", fps)
        .put("udpPort", udpPort)
        .put("tag", tag)
        .put("features", features)
        .put("macSide", macSide)
        .put("protocolVersion", protocolVersion)
        .put("minReceiverVersion", minReceiverVersion)
        .put("hosts", hosts)
        .put("name", name)
        .put("macProof", macProof)
        .put("appVersion", appVersion)
        .put("directConnect", directConnect)
        .put("rebuiltAfterLinger", rebuiltAfterLinger)
        .take();
}

}  // namespace duvela
