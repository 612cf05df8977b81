// kestrix-cli: the upgrades of the desktop program, from a terminal. The commands live in
// commands/, one file each; this file reads the command line and runs the one named.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <string_view>

#include "Output.h"
#include "commands/Commands.h"

using namespace kestrix::cli;

namespace {

// The commands in this order are both the subcommands offered by the parser and the list named in
// the unknown-command message, joined by ", ".
const Command kCommands[] = {PortsCommand(),  UpgradeCommand(), BatchCommand(),  MultiPortCommand(),
                             DoctorCommand(), HistoryCommand(), CaptureCommand()};

// The first word that stands where a command belongs but names none; empty when there is none.
std::string UnknownCommand(int argc, char** argv) {
    // Word zero is the program itself, so the scan starts at one.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // These common options take their value as the next word, so that word is skipped too; in
        // "--catalogue my.xml upgrade" the file name is not taken for a command.
        if (arg == "--catalogue" || arg == "--port-map" || arg == "--sysfs" || arg == "--log-dir" ||
            arg == "--capture") {
            ++i;  // its value
            continue;
        }
        // Flags, and options written with their value as one word, start with '-' and are passed
        // over.
        if (arg.empty() || arg[0] == '-') continue;
        // Only the first bare word is judged: a known command there means the parse error lies
        // elsewhere, so nothing is returned.
        for (const Command& c : kCommands)
            if (arg == c.name) return {};
        // For "kestrix-cli --json upgarde", "--json" is skipped and "upgarde" comes back.
        return std::string(arg);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // One Options object collects both the common options and, through each command's define, that
    // command's own options; its defaults are read below to word the help.
    Options o;
    CLI::App app{"Upgrades the firmware of handheld tools plugged in by USB.", "kestrix-cli"};
    app.set_version_flag("--version", "kestrix-cli " KESTRIX_VERSION);
    app.add_option("--catalogue", o.catalogue,
                   "the device catalogue (default: device.xml beside the program)")
        ->type_name("FILE");
    app.add_option("--port-map", o.portMap,
                   "port-map folder with simulated or extra ports\n(default: " + o.portMap + ")")
        ->type_name("DIR");
    // The places as this system keeps them: the platform layer names them.
    const std::string systemPorts = kestrix::platform::PortMap::SystemPortsPlace();
    // The help text follows the default: with no sysfs preset, the option adds a tree to the real
    // ports; otherwise it replaces where real ports are looked for.
    app.add_option("--sysfs", o.sysfs,
                   o.sysfs.empty()
                       ? "a sysfs tree whose USB serial ports are added to the real ones\n(from " +
                             systemPorts + ")"
                       : "where to look for real USB serial ports (default: " + systemPorts + ")")
        ->type_name("DIR");
    app.add_option("--log-dir", o.logDir,
                   std::string("where the log/ folder of trace files goes (default: . when it "
                               "is\nwritable and not the home folder, else ") +
                       InUserFolder(kestrix::platform::StateHomeNames(), {"kestrix"}) + ")")
        ->type_name("DIR");
    app.add_flag("--json", o.json,
                 "one JSON object per line instead of text\n(batch and multiport: events added, "
                 "status,\nremoved, message, result)");
    app.add_option("--capture", o.capture,
                   "write every exchange with the handhelds (bytes each way with their time,\n"
                   "port events) to FILE, a new file in a folder of your own; image blocks\n"
                   "go as their length and SHA-256 (read it with 'capture show FILE')")
        ->type_name("FILE");
    app.add_flag("--capture-images", o.captureImages,
                 "keep the image blocks' bytes in the --capture file (the images are the\n"
                 "maker's: such a file is not for mailing)");
    // With 1, exactly one command must be given; none or two make parse throw.
    app.require_subcommand(1);
    // The common options may also follow the command.
    app.fallthrough();
    app.footer(
        "Run 'kestrix-cli COMMAND --help' for a command's own options.\n\n"
        "Output: results and progress (status lines, rows, verdicts, listings, counts) go to\n"
        "stdout; diagnostics (refusals, errors, the cause under a verdict, a run's messages,\n"
        "ports that would not open) go to stderr. With --json every line is one JSON object\n"
        "on stdout, errors included.\n\n"
        "Exit status:\n"
        "  0    done (upgrade: after \"Update done!\"; batch and multiport: every verdict OK)\n"
        "  1    failed: a file, a handheld or a port did not do what was asked\n"
        "  2    the command line is wrong\n"
        "  130  stopped by Ctrl-C");
    // Each parsed subcommand is mapped back to its Command after parsing; the pointers stay valid
    // because kCommands is static.
    std::vector<std::pair<CLI::App*, const Command*>> subs;
    for (const Command& c : kCommands) {
        CLI::App* sub = app.add_subcommand(c.name, c.summary);
        sub->footer(c.details);
        c.define(*sub, o);
        subs.emplace_back(sub, &c);
    }

    // A bare program name prints the full help to stderr and exits with the usage status instead
    // of reporting a missing command.
    if (argc < 2) {
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 signals help and version with a parse error whose exit code is 0; app.exit prints
        // them and returns 0.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        // A script that asked for JSON reads even a wrong command line as JSON.
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]) == "--json") SetJsonOutput(true);
        const std::string unknown = UnknownCommand(argc, argv);
        if (!unknown.empty()) {
            std::string names;
            for (const Command& c : kCommands)
                names += (names.empty() ? "" : ", ") + std::string(c.name);
            Error("unknown command '" + unknown + "' (commands: " + names + "; see --help)");
            return kExitUsage;
        }
        Error(std::string(e.what()) + " (see --help)");
        return kExitUsage;
    }
    // Set only after a good parse, so every later line of the command follows --json.
    SetJsonOutput(o.json);
    // Only the one parsed command runs, and its result becomes the exit status.
    for (const auto& [sub, command] : subs)
        if (sub->parsed()) {
            o.command = command->name;
            return command->run(o);
        }
    // Reached only when no subcommand reports itself parsed.
    return kExitUsage;
}
