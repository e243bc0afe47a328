// mphost: loads module libraries and drives them the way the synthesizer does.
#include "commands.h"

#include <exception>
#include <iostream>
#include <new>
#include <string>

// The build gives the project's version; a build without one says so.
#ifndef MP_PROJECT_VERSION
#define MP_PROJECT_VERSION "unversioned"
#endif

namespace {

// "mphost render P.json": the verb that ran and what it was given, for a message.
std::string verbAndInput(const CLI::App& app) {
    std::string said = "mphost";
    for (const CLI::App* verb : app.get_subcommands()) {
        said += " " + verb->get_name();
        for (const CLI::Option* option : verb->get_options())
            if (option->get_positional())
                for (const std::string& input : option->results())
                    said += " " + input;
    }
    return said;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"mphost: the reference host of the Kolvandra module interface"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "mphost " MP_PROJECT_VERSION);
    // Paths like /home/... are arguments, also on Windows, where CLI11 takes /x for an option.
    app.allow_windows_style_options(false);
    int status = 0;
    mphost::cli::addInfoCommand(app, status);
    mphost::cli::addValidateCommand(app, status);
    mphost::cli::addRenderCommand(app, status);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return e.get_exit_code() == 0 ? 0 : 2;
    } catch (const std::bad_alloc&) {
        // The verbs refuse what would take too much; this is the last resort.
        std::cerr << verbAndInput(app) << ": stopped: out of memory\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << verbAndInput(app) << ": stopped on an error no check foresaw: " << e.what()
                  << '\n';
        return 2;
    } catch (...) {
        std::cerr << verbAndInput(app) << ": stopped on an error no check foresaw\n";
        return 2;
    }
    return status;
}
