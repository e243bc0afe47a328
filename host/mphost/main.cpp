// mphost: loads module libraries and drives them the way the synthesizer does.
#include "commands.h"

int main(int argc, char** argv) {
    CLI::App app{"mphost: the reference host of the Kolvandra module interface"};
    app.require_subcommand(1);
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
    }
    return status;
}
