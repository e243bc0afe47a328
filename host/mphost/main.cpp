// mphost: loads module libraries and drives them the way the synthesizer does.
#include "commands.h"
#include "files/file_names.h"

#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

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

#ifdef _WIN32
// The command line as UTF-8, as every name in the host is: main's own arguments are in the
// local code page, which cannot spell every file name.
std::vector<std::string> utf8Arguments() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide && i < count; ++i)
        arguments.push_back(mphost::narrow(wide[i]));
    LocalFree(wide);
    return arguments;
}
#endif

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    std::vector<std::string> arguments = utf8Arguments();
    std::vector<char*> utf8Argv;
    for (std::string& argument : arguments)
        utf8Argv.push_back(argument.data());
    if (!utf8Argv.empty()) {
        argc = int(utf8Argv.size());
        argv = utf8Argv.data();
    }
#endif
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
