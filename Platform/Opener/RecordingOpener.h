// The opener double: records every request and answers with what the test set.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Opener/Opener.h"

namespace duvela::platform {

// Starts no program: each kind of request is appended to its own list in call order. `answer`
// serves pages and files, `mailAnswer` both kinds of mail.
class RecordingOpener final : public Opener {
  public:
    std::expected<void, OpenerError> openURL(const std::string& url) override {
        // Recorded before the check, so a refused address is listed too; its refusal does not
        // depend on `answer`.
        urls.push_back(url);
        if (!isWebAddress(url)) return std::unexpected(OpenerError{OpenerError::Kind::refused});
        return answer;
    }
    std::expected<void, OpenerError> revealFile(const std::filesystem::path& file) override {
        // The path is not checked, so a relative one also gets `answer`.
        revealed.push_back(file);
        return answer;
    }
    std::expected<void, OpenerError> mailWithAttachment(const MailRequest& mail) override {
        mails.push_back(mail);
        return mailAnswer;
    }

    std::expected<void, OpenerError> openFile(const std::filesystem::path& file) override {
        files.push_back(file);
        return answer;
    }
    std::expected<void, OpenerError> composeMail(const std::string& subject,
                                                 const std::string& body) override {
        // Stored with no recipient and an empty attachment, so a test can compare it with a whole
        // `MailRequest`.
        composed.push_back({std::nullopt, subject, body, {}});
        return mailAnswer;
    }

    // An empty initializer means success until a test sets an error.
    std::expected<void, OpenerError> answer = {};
    std::expected<void, OpenerError> mailAnswer = {};
    std::vector<std::string> urls;
    std::vector<std::filesystem::path> revealed;
    std::vector<MailRequest> mails;
    std::vector<std::filesystem::path> files;
    std::vector<MailRequest> composed;
};

}  // namespace duvela::platform
