// What the command line asks of `duvela`, read before anything starts: a run, the usage
// ("--help"), or a refusal of an argument the program does not know, so that a mistyped option is
// said at once rather than ignored by a tray application that starts anyway. The program's own
// options are known, and so are Qt's (the application object takes those), in Qt's one-dash and
// two-dash spellings.
#pragma once

#include <span>
#include <string>

namespace duvela {

struct CommandLine {
    enum class Ask { run, help, refuse };
    Ask ask = Ask::run;
    // The argument refused.
    std::string refused;

    // `arguments`: the command line after the program's name.
    static CommandLine read(std::span<const std::string> arguments);
    // The options, one a line, for standard output after "--help" and standard error after a
    // refusal.
    static std::string usage();
};

}  // namespace duvela
