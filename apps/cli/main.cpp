// kestrix-cli: the upgrades of the desktop program, from a terminal.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/device/ComPort.h"
#include "core/device/ProductFactory.h"
#include "core/platform/PortMap.h"

using namespace kestrix;

namespace {

struct Options {
    std::string portMap = platform::PortMap::DefaultFolder();
    std::string sysfs = "/sys";
    bool json = false;
};

void Usage(FILE* out) {
    std::fprintf(out,
                 "Usage: kestrix-cli [options] COMMAND\n\n"
                 "Commands:\n"
                 "  ports            list the USB serial ports and identify the handheld on each\n\n"
                 "Options:\n"
                 "  --port-map DIR   port-map folder with simulated or extra ports (default: %s)\n"
                 "  --sysfs DIR      where to look for real USB serial ports (default: /sys)\n"
                 "  --json           one JSON object per line instead of a table\n"
                 "  --help           this text\n",
                 platform::PortMap::DefaultFolder().c_str());
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Asks the device on `port` for its name with the device object of each protocol kind in turn;
// the first that answers wins. `problem` tells why a port could not be asked at all.
std::string Identify(int port, std::string& problem) {
    for (uint32_t kind = 0; kind < 4; ++kind) {
        auto dev = CProductFactory::Create(kind);
        if (!dev) continue;
        if (!dev->OpenPort(port)) {
            problem = dev->Port.LastError().Message();
            return {};
        }
        std::string name;
        int r = dev->ReadDevName(name);
        dev->ClosePort();
        if (r == 1 && !name.empty()) return name;
    }
    return {};
}

int ListPorts(const Options& options) {
    platform::PortMap::SetCurrent(options.sysfs, options.portMap);
    auto entries = platform::PortMap::Current().List();
    if (!options.json) {
        if (entries.empty()) {
            std::printf("No USB serial port found. Plug in a handheld, or start simulated ones with kestrix-sim.\n");
            return 0;
        }
        std::printf("%-8s %-5s %-22s %s\n", "PORT", "GROUP", "DEVICE NODE", "DEVICE");
    }
    for (const auto& e : entries) {
        std::string problem;
        std::string name = Identify(e.number, problem);
        const char* group = e.group == platform::PortMap::Group::Cdc ? "cdc" : "vcp";
        if (options.json) {
            std::printf("{\"event\":\"port\",\"port\":%s,\"group\":\"%s\",\"node\":%s,\"name\":%s%s}\n",
                        JsonString(e.comName).c_str(), group, JsonString(e.devNode).c_str(),
                        JsonString(name).c_str(),
                        problem.empty() ? "" : (",\"problem\":" + JsonString(problem)).c_str());
        } else {
            std::string shown = !name.empty() ? name : !problem.empty() ? problem : "(no answer)";
            std::printf("%-8s %-5s %-22s %s\n", e.comName.c_str(), group, e.devNode.c_str(), shown.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string command;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kestrix-cli: %s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--port-map") {
            options.portMap = value("--port-map");
        } else if (arg == "--sysfs") {
            options.sysfs = value("--sysfs");
        } else if (arg == "--json") {
            options.json = true;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "kestrix-cli: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        } else if (command.empty()) {
            command = arg;
        } else {
            std::fprintf(stderr, "kestrix-cli: unexpected argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (command == "ports") return ListPorts(options);
    Usage(stderr);
    return 2;
}
