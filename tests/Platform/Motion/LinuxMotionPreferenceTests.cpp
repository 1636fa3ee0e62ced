// The desktop's animation switch read through GSettings, from a schema compiled for the test and
// values in a key file: off asks for reduced motion, on or unset does not, and a desktop without
// the schema leaves motion on.
#include "Platform/Motion/LinuxMotionPreference.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/support/TemporaryDirectory.h"

extern char** environ;

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;

// The default of true is what makes an unset key mean motion. The path, without its outer slashes,
// is the group name the key file must use.
constexpr const char* interfaceSchema = R"(<?xml version="1.0" encoding="UTF-8"?>
<schemalist>
  <schema id="org.gnome.desktop.interface" path="/org/gnome/desktop/interface/">
    <key name="enable-animations" type="b">
      <default>true</default>
    </key>
  </schema>
</schemalist>
)";

// GSettings reads only the compiled form of a schema folder, so this must run after the XML is
// written and before a preference is made. The program is looked up on PATH; false covers a failed
// start, an abnormal end and a nonzero exit.
bool compileSchemas(const fs::path& folder) {
    std::string program = "glib-compile-schemas";
    std::string target = folder.string();
    char* argv[] = {program.data(), target.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// root must stay declared first: the two paths are initialised from it, in declaration order.
struct Desktop {
    testing::TemporaryDirectory root;
    fs::path schemas = root.path() / "schemas";
    fs::path values = root.path() / "values.ini";

    explicit Desktop(bool withSchema) {
        fs::create_directories(schemas);
        // Without the wanted schema an unrelated one is written, so the folder still compiles and
        // lacks only the id being looked up.
        if (withSchema)
            std::ofstream(schemas / "org.gnome.desktop.interface.gschema.xml") << interfaceSchema;
        else
            std::ofstream(schemas / "org.example.other.gschema.xml")
                << R"(<schemalist><schema id="org.example.other"/></schemalist>)";
    }
    void setValues(const std::string& text) { std::ofstream(values) << text; }
    // Builds a new preference on each call, so each one starts from the values written last.
    LinuxMotionPreference preference() {
        return LinuxMotionPreference({.schemaDirectory = schemas, .keyFile = values});
    }
};

TEST(LinuxMotionPreference, FollowsTheDesktopsAnimationSwitch) {
    struct Case {
        std::string values;
        bool reduces;
    };
    // The empty file leaves the key unset and falls back to the schema's default.
    const std::vector<Case> cases = {
        {"", false},
        {"[org/gnome/desktop/interface]\nenable-animations=true\n", false},
        {"[org/gnome/desktop/interface]\nenable-animations=false\n", true},
    };
    Desktop desktop(true);
    ASSERT_TRUE(compileSchemas(desktop.schemas));
    for (const auto& c : cases) {
        desktop.setValues(c.values);
        EXPECT_EQ(desktop.preference().reducesMotion(), c.reduces) << c.values;
    }
}

TEST(LinuxMotionPreference, ADesktopWithoutTheSchemaKeepsMotion) {
    Desktop desktop(false);
    ASSERT_TRUE(compileSchemas(desktop.schemas));
    // The values ask for reduced motion on purpose: motion staying on then shows that the missing
    // schema decided, not the key file.
    desktop.setValues("[org/gnome/desktop/interface]\nenable-animations=false\n");
    EXPECT_FALSE(desktop.preference().reducesMotion());
    // A folder with no compiled schemas at all.
    EXPECT_FALSE(
        LinuxMotionPreference({.schemaDirectory = desktop.root.path() / "none", .keyFile = {}})
            .reducesMotion());
}

}  // namespace
}  // namespace duvela::platform
