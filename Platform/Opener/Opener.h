// Hands things over to the user's desktop programs: a web page to the browser, a file shown in the
// file manager, a new mail with a file attached. Each answers whether a program took the request;
// nothing is sent or changed by the application itself. Calls block for at most a few seconds:
// call them off the main thread. Tests of the application use `RecordingOpener`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace duvela::platform {

struct OpenerError {
    enum class Kind {
        refused,   // the request itself is not allowed (not a web address, not an absolute path)
        notTaken,  // no program took it: missing, failed or said no
        noAnswer,  // a program was asked but had not answered when the wait ended: it may yet
                   // do what was asked, or never
    };
    Kind kind = Kind::notTaken;
    std::string description() const;
    friend bool operator==(const OpenerError&, const OpenerError&) = default;
};

struct MailRequest {
    std::optional<std::string> recipient;
    std::string subject;
    std::string body;
    std::filesystem::path attachment;
    friend bool operator==(const MailRequest&, const MailRequest&) = default;
};

class Opener {
  public:
    virtual ~Opener() = default;
    // Only http and https addresses are opened.
    virtual std::expected<void, OpenerError> openURL(const std::string& url) = 0;
    // The file selected in the file manager, or else its folder opened.
    virtual std::expected<void, OpenerError> revealFile(const std::filesystem::path& file) = 0;
    virtual std::expected<void, OpenerError> mailWithAttachment(const MailRequest& mail) = 0;
    // A local file or folder opened in the program the desktop gives its kind (a text in the
    // text viewer, a folder in the file manager).
    virtual std::expected<void, OpenerError> openFile(const std::filesystem::path& file) = 0;
    // A new mail with `body` in it and no recipient yet, for the person to address.
    virtual std::expected<void, OpenerError> composeMail(const std::string& subject,
                                                         const std::string& body) = 0;
};

// Whether `url` is an absolute http or https address with a host and no white space or control
// characters.
bool isWebAddress(const std::string& url);

// The file: URI of an absolute path, every byte but unreserved ones and "/" percent-encoded.
std::string fileURI(const std::filesystem::path& path);

}  // namespace duvela::platform
