// What the command line asks of `duvela`, read before anything starts: a run, the usage
// ("--help"), or a refusal of an argument the program does not know, of an option's value that
// is missing or malformed, or of a demo's option on a line that names no scene, so that a typing
// slip is said at once rather than ignored by a tray application that starts anyway. The program's
// own options are known with the values they take, and so are Qt's (the application object takes
// those and judges their values), in Qt's one-dash and two-dash spellings.
#pragma once

#include <span>
#include <string>

namespace duvela {

struct CommandLine {
    enum class Ask { run, help, refuse };
    Ask ask = Ask::run;
    // The argument refused: the unknown one, or the option whose value is wrong.
    std::string refused;
    // Why, for standard error ("unknown option: --bogus").
    std::string reason;

    // `arguments`: the command line after the program's name.
    static CommandLine read(std::span<const std::string> arguments);
    // The options, one a line, for standard output after "--help" and standard error after a
    // refusal.
    static std::string usage();
};

}  // namespace duvela
