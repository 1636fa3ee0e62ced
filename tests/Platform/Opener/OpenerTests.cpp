#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Opener/LinuxOpener.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Status = ProcessResult::Status;

// Records each argument vector and answers in turn from `results` (a clean exit once they run
// out).
class ScriptedRunner final : public ProcessRunner {
  public:
    ProcessResult run(const Args& argv, const ProcessOptions& options) override {
        calls.push_back(argv);
        timeouts.push_back(options.timeoutNs);
        if (results.empty()) return ProcessResult{Status::exited, 0, "", false, 1};
        // Copied out before the erase, since a reference to the front element would no longer be
        // valid after it.
        auto next = results.front();
        results.erase(results.begin());
        return next;
    }
    std::vector<Args> calls;
    std::vector<std::uint64_t> timeouts;
    std::vector<ProcessResult> results;
};

// The Email category is what makes this entry count. The browser's entry also lists the mailto
// scheme, so the MimeType line can't tell the two apart.
constexpr const char* mailEntry =
    "[Desktop Entry]\nName=Mail\nExec=mail %u\nCategories=Network;Email;\n"
    "MimeType=x-scheme-handler/mailto;\n";
constexpr const char* browserEntry =
    "[Desktop Entry]\nName=Browser\nExec=browser %u\nCategories=Network;WebBrowser;\n"
    "MimeType=text/html;x-scheme-handler/http;x-scheme-handler/mailto;\n";

// Programs that exist (the opener checks before it starts them); the runner never runs them. The
// applications folder holds a mail program's and a browser's desktop entries.
struct Programs {
    testing::TemporaryDirectory folder;
    OpenerPrograms paths;
    Programs() {
        for (auto* name : {"xdg-open", "xdg-email", "xdg-mime"}) {
            // The temporary stream closes at the end of the statement, so the file is complete
            // before its mode is set.
            std::ofstream(folder.path() / name) << "#!/bin/sh\n";
            fs::permissions(folder.path() / name, fs::perms(0755));
        }
        fs::create_directory(folder.path() / "applications");
        std::ofstream(folder.path() / "applications/mail.desktop") << mailEntry;
        std::ofstream(folder.path() / "applications/browser.desktop") << browserEntry;
        // setsid and gdbus keep fixed paths because the expected argument vectors in the tests
        // spell them out.
        paths.setsid = "/usr/bin/setsid";
        paths.xdgOpen = folder.path() / "xdg-open";
        paths.xdgEmail = folder.path() / "xdg-email";
        paths.xdgMime = folder.path() / "xdg-mime";
        paths.gdbus = "/usr/bin/gdbus";
        // The first folder is not there, so finding an entry also shows that a missing folder in
        // the list is passed over.
        paths.applicationFolders = {folder.path() / "absent", folder.path() / "applications"};
    }
    // The command a mail request runs first. Its output names the desktop file that handles
    // mailto, which decides whether the mail tool is started.
    Args handlerQuery() const {
        return {paths.xdgMime.string(), "query", "default", "x-scheme-handler/mailto"};
    }
    // Builds the expected vector for a tool started through setsid, for example setsid --fork
    // --wait, the path of xdg-open, then the address. --fork runs the tool in a child with its own
    // session, and --wait makes setsid stay and return the tool's exit status. Without --wait a
    // failing tool would look like a success.
    Args detached(const fs::path& program, Args rest) const {
        Args argv{"/usr/bin/setsid", "--fork", "--wait", program.string()};
        argv.insert(argv.end(), rest.begin(), rest.end());
        return argv;
    }
};

TEST(LinuxOpener, OpensOnlyWebAddresses) {
    Programs p;
    struct Case {
        std::string url;
        bool opened;
    };
    const Case cases[] = {
        {"https://duvela.example/help?v=1.2%20b#top", true},
        {"HTTP://duvela.example", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"-https://duvela.example", false},
        {"https://", false},
        {"https:///path", false},
        {"https://duvela.example/a b", false},
        {"https://duvela.example/\n--help", false},
        {"ftp://duvela.example", false},
        {"", false},
    };
    for (const auto& c : cases) {
        ScriptedRunner runner;
        LinuxOpener opener(runner, p.paths);
        const auto opened = opener.openURL(c.url);
        EXPECT_EQ(opened.has_value(), c.opened) << c.url;
        if (c.opened) {
            // The address must arrive unchanged as one argument: %20, the query and the fragment
            // are neither decoded nor encoded again.
            EXPECT_EQ(runner.calls, std::vector<Args>{p.detached(p.paths.xdgOpen, {c.url})})
                << c.url;
        } else {
            // Comparing the whole error tells refused from notTaken, and the empty call list shows
            // that the address is checked before a process is run.
            EXPECT_EQ(opened, std::unexpected(OpenerError{OpenerError::Kind::refused})) << c.url;
            EXPECT_TRUE(runner.calls.empty()) << c.url;
        }
    }
}

TEST(LinuxOpener, AToolThatFailsOrIsMissingDidNotTakeTheRequest) {
    Programs p;
    struct Case {
        ProcessResult result;
        bool taken;
    };
    // These are answers to the second command, the mail tool. A non-zero exit, a signal and a
    // failed launch count alike as not taken; 127 is what a shell returns for a command it can't
    // find.
    const Case cases[] = {
        {{Status::exited, 0, "", false, 1}, true},
        {{Status::exited, 3, "", false, 1}, false},
        {{Status::exited, 127, "", false, 1}, false},
        {{Status::signalled, 9, "", false, 1}, false},
        {{Status::launchFailed, 2, "", false, -1}, false},
        // Still running at the deadline: the mail program is open in front of the user.
        {{Status::timedOut, 0, "", false, 1}, true},
    };
    // The line break in the body and the space in the file name would split a value that was not
    // passed as one argument.
    const MailRequest mail{"support@duvela.example", "件名", "本文\n二行目",
                           "/home/u/Duvela report.zip"};
    // The line break after the name is part of the output, so the opener has to drop it before it
    // can match the desktop file.
    const ProcessResult mailHandler{Status::exited, 0, "mail.desktop\n", false, 1};
    for (const auto& c : cases) {
        ScriptedRunner runner;
        // The handler's name has to come first, because the runner gives out results in call order
        // and the opener stops before the mail tool when it gets no usable name.
        runner.results = {mailHandler, c.result};
        LinuxOpener opener(runner, p.paths);
        EXPECT_EQ(opener.mailWithAttachment(mail).has_value(), c.taken);
        // The same two calls are expected whether the tool succeeds or fails, so a failure leads
        // to no second try. The recipient follows the options.
        EXPECT_EQ(
            runner.calls,
            (std::vector<Args>{
                p.handlerQuery(),
                p.detached(p.paths.xdgEmail,
                           {"--utf8", "--subject", "件名", "--body", "本文\n二行目", "--attach",
                            "/home/u/Duvela report.zip", "support@duvela.example"})}));
    }

    // Without xdg-email the handler query is not run either: the tool is looked for before the
    // first command.
    OpenerPrograms missing = p.paths;
    missing.xdgEmail = p.folder.path() / "absent";
    ScriptedRunner runner;
    LinuxOpener opener(runner, missing);
    EXPECT_EQ(opener.mailWithAttachment(mail),
              std::unexpected(OpenerError{OpenerError::Kind::notTaken}));
    EXPECT_TRUE(runner.calls.empty());

    // One recipient starts with a dash and would read as an option, and one attachment path is
    // relative. This opener has no xdg-email, so getting refused and not notTaken shows that the
    // request is checked before the tools.
    for (const auto& bad : {MailRequest{"--help", "s", "b", "/tmp/r.zip"},
                            MailRequest{std::nullopt, "s", "b", "relative.zip"}})
        EXPECT_EQ(opener.mailWithAttachment(bad),
                  std::unexpected(OpenerError{OpenerError::Kind::refused}));
    EXPECT_TRUE(runner.calls.empty());
}

// A browser that takes the mailto address drops the attachment: only a mail program's entry counts,
// and nothing is started for any other handler.
TEST(LinuxOpener, AttachesOnlyThroughAMailProgram) {
    Programs p;
    // Email stands in the action's group, ahead of the main group that says Office. Code that took
    // the first Categories line it met would wrongly accept this program.
    std::ofstream(p.folder.path() / "applications/odd.desktop")
        << "[Desktop Action compose]\nCategories=Email;\n[Desktop Entry]\nCategories=Office;\n";
    struct Case {
        ProcessResult handler;
        bool taken;
    };
    const Case cases[] = {
        {{Status::exited, 0, "mail.desktop\n", false, 1}, true},
        {{Status::exited, 0, "browser.desktop\n", false, 1}, false},
        // Another group's categories are not the program's.
        {{Status::exited, 0, "odd.desktop\n", false, 1}, false},
        // No handler chosen, one without an entry, or a name that is a path.
        {{Status::exited, 0, "\n", false, 1}, false},
        {{Status::exited, 0, "gone.desktop\n", false, 1}, false},
        {{Status::exited, 0, "../applications/mail.desktop\n", false, 1}, false},
        {{Status::exited, 3, "mail.desktop\n", false, 1}, false},
    };
    const MailRequest mail{std::nullopt, "s", "b", "/home/u/r.zip"};
    for (const auto& c : cases) {
        ScriptedRunner runner;
        // One result is enough: when the handler is accepted, the mail tool's run gets the
        // runner's default clean exit.
        runner.results = {c.handler};
        LinuxOpener opener(runner, p.paths);
        EXPECT_EQ(opener.mailWithAttachment(mail).has_value(), c.taken) << c.handler.output;
        // Two calls are the query and the mail tool; one call means the opener stopped after the
        // query.
        EXPECT_EQ(runner.calls.size(), c.taken ? 2u : 1u) << c.handler.output;
    }

    // Without xdg-mime the handler can't be known, so the request is not taken, although xdg-email
    // is there.
    OpenerPrograms noQuery = p.paths;
    noQuery.xdgMime = p.folder.path() / "absent";
    ScriptedRunner runner;
    LinuxOpener opener(runner, noQuery);
    EXPECT_EQ(opener.mailWithAttachment(mail),
              std::unexpected(OpenerError{OpenerError::Kind::notTaken}));
    EXPECT_TRUE(runner.calls.empty());

    // Blanks around the group header and the equals sign are ignored, and the last category needs
    // no closing semicolon.
    EXPECT_TRUE(isMailProgramEntry(" [Desktop Entry] \nCategories = GTK;Email\n"));
    // WebBrowser outweighs Email when an entry has both.
    EXPECT_FALSE(isMailProgramEntry("[Desktop Entry]\nCategories=Email;WebBrowser;\n"));
    // Categories are compared as whole items, so a longer word that begins with Email doesn't
    // match.
    EXPECT_FALSE(isMailProgramEntry("[Desktop Entry]\nCategories=Emailer;\n"));
}

TEST(LinuxOpener, RevealsThroughTheFileManagerElseOpensTheFolder) {
    Programs p;
    const fs::path file = "/home/u/Reports/it's 100% [new].zip";
    // gdbus reads the list as GVariant text, where a bare apostrophe in the name would end the
    // quoted string. The name "it's 100% [new].zip" therefore becomes
    // it%27s%20100%25%20%5Bnew%5D.zip, while the slashes stay. The final argument fills the second
    // parameter of ShowItems, the startup id.
    const Args showItems{"/usr/bin/gdbus",
                         "call",
                         "--session",
                         "--dest",
                         "org.freedesktop.FileManager1",
                         "--object-path",
                         "/org/freedesktop/FileManager1",
                         "--method",
                         "org.freedesktop.FileManager1.ShowItems",
                         "['file:///home/u/Reports/it%27s%20100%25%20%5Bnew%5D.zip']",
                         ""};
    {
        // With nothing queued gdbus exits cleanly, and the single call shows that the folder is
        // not opened as well.
        ScriptedRunner runner;
        LinuxOpener opener(runner, p.paths);
        EXPECT_TRUE(opener.revealFile(file));
        EXPECT_EQ(runner.calls, std::vector<Args>{showItems});
    }
    {
        ScriptedRunner runner;
        // gdbus fails, so the opener falls back to xdg-open with the parent folder; the file's own
        // name is dropped. That second run gets the default clean exit.
        runner.results = {{Status::exited, 1, "", false, 1}};
        LinuxOpener opener(runner, p.paths);
        EXPECT_TRUE(opener.revealFile(file));
        EXPECT_EQ(runner.calls,
                  (std::vector<Args>{showItems,
                                     p.detached(p.paths.xdgOpen, {"file:///home/u/Reports"})}));
    }
    {
        ScriptedRunner runner;
        runner.results = {{Status::exited, 1, "", false, 1}, {Status::exited, 4, "", false, 1}};
        LinuxOpener opener(runner, p.paths);
        EXPECT_EQ(opener.revealFile(file),
                  std::unexpected(OpenerError{OpenerError::Kind::notTaken}));
    }
    {
        // A file manager still running at the deadline may show the folder later, or never: it
        // has not answered, and the file is not said to be shown.
        ScriptedRunner runner;
        // A timeout is judged differently here than for mail, where a tool still running at the
        // deadline counts as having taken the request.
        runner.results = {{Status::exited, 1, "", false, 1}, {Status::timedOut, 0, "", false, 1}};
        LinuxOpener opener(runner, p.paths);
        EXPECT_EQ(opener.revealFile(file),
                  std::unexpected(OpenerError{OpenerError::Kind::noAnswer}));
    }
    ScriptedRunner runner;
    LinuxOpener opener(runner, p.paths);
    // A relative path is refused before gdbus or xdg-open is tried.
    EXPECT_EQ(opener.revealFile("Reports/x.zip"),
              std::unexpected(OpenerError{OpenerError::Kind::refused}));
    EXPECT_TRUE(runner.calls.empty());
}

// The real runner and setsid: the tool's exit status comes through, and the arguments arrive as
// they were given.
TEST(LinuxOpener, ATrueToolGetsItsArgumentsAndItsStatusCounts) {
    testing::TemporaryDirectory folder;
    const fs::path record = folder.path() / "args";
    const fs::path tool = folder.path() / "xdg-email";
    // The script writes its arguments to the record, each followed by a bar, then exits with the
    // number it finds in the code file. As it reads that file on every run, the loop below can
    // change the status without writing the tool again.
    std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > '"
                        << record.string() << "'\nexit \"$(cat '" << folder.path().string()
                        << "/code')\"\n";
    fs::permissions(tool, fs::perms(0755));
    std::ofstream(folder.path() / "xdg-mime") << "#!/bin/sh\necho mail.desktop\n";
    fs::permissions(folder.path() / "xdg-mime", fs::perms(0755));
    fs::create_directory(folder.path() / "applications");
    std::ofstream(folder.path() / "applications/mail.desktop") << mailEntry;
    OpenerPrograms programs;
    programs.xdgEmail = tool;
    programs.xdgMime = folder.path() / "xdg-mime";
    programs.applicationFolders = {folder.path() / "applications"};
    LinuxProcessRunner runner;
    LinuxOpener opener(runner, programs);
    // Subject and body hold text that a shell would expand or split, so they come through whole
    // only if no shell interprets them on the way.
    const MailRequest mail{std::nullopt, "$(touch x) `id`", "a;b", folder.path() / "r.zip"};
    for (const auto& [code, taken] : {std::pair{"0", true}, std::pair{"5", false}}) {
        std::ofstream(folder.path() / "code") << code;
        EXPECT_EQ(opener.mailWithAttachment(mail).has_value(), taken) << code;
        // setsid waits for the script to end, so the record is complete by now. It is also checked
        // for exit code 5: the tool got its arguments even though the request counts as not taken.
        std::ifstream in(record);
        std::stringstream text;
        text << in.rdbuf();
        // No recipient was given, so the attachment's path is the last argument and no empty one
        // follows it.
        EXPECT_EQ(text.str(), "--utf8|--subject|$(touch x) `id`|--body|a;b|--attach|" +
                                  (folder.path() / "r.zip").string() + "|");
    }
    EXPECT_FALSE(fs::exists(folder.path() / "x"));
}

}  // namespace
}  // namespace duvela::platform
