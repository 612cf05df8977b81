/*
 * Builds the table of simulated device families, each pairing a help line with a factory that
 * turns key=value parameters and a fault plan into a SimDevice. Param and IntParam read values
 * with defaults. A factory returns nullptr when a parameter is malformed or, for replay, when no
 * capture is named, and fills the optional error text in that case. SimFamilies builds the map on
 * its first call and returns that same instance afterwards.
 */
#include "SimRegistry.h"

#include <cstdlib>

#include "FirstGenDevice.h"
#include "NewGenDevice.h"
#include "ProgrammerDevice.h"
#include "ReplayDevice.h"

namespace kestrix::sim {

// Absent keys take the fallback as given, without the range check, which is how data-erase-ms can
// default to -1. Present values must be base-10 text with nothing after the digits and must lie in
// 0..10000000. For example, "250" yields 250, while "12ms" and "-5" both fail and leave out
// untouched.
bool IntParam(const SimParams& params, const std::string& key, int fallback, int& out,
              std::string* error) {
    auto it = params.find(key);
    if (it == params.end()) {
        out = fallback;
        return true;
    }
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    // The empty test is needed because strtol on "" leaves end at the terminator and returns 0,
    // which would otherwise pass as zero.
    if (it->second.empty() || *end != '\0' || v < 0 || v > 10000000) {
        if (error) *error = key + " must be a whole number";
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

namespace {

std::string Param(const SimParams& params, const std::string& key, const std::string& fallback) {
    auto it = params.find(key);
    return it == params.end() ? fallback : it->second;
}

// The parameters every new-generation loader takes; it identifies as "<name>|1".
bool NewGenParams(const SimParams& p, const std::string& model, NewGenDevice::Options& options,
                  std::string* error) {
    // The identification is the name, or the family's default model, with "|1" appended, so
    // name=RK160 gives "RK160|1". The && chain stops at the first bad integer, leaving its message
    // in error and the later keys unread.
    options.ident = Param(p, "name", model) + "|1";
    return IntParam(p, "erase-ms", 0, options.eraseMs, error) &&
           IntParam(p, "boot-ms", 300, options.bootMs, error) &&
           IntParam(p, "down-ms", 300, options.reenumerateDownMs, error);
}

std::map<std::string, SimFamily> MakeFamilies() {
    std::map<std::string, SimFamily> families;
    families["firstgen"] = {
        "first-generation loader; name=<model> (RK110), erase-ms=<n> (0), "
        "data-erase-ms=<n> (as erase-ms: the erase before an image that is not a whole file)",
        [](const SimParams& p, const Faults& f, std::string* error) -> std::shared_ptr<SimDevice> {
            FirstGenDevice::Options options;
            options.name = Param(p, "name", "RK110");
            // A missing data-erase-ms stays at -1, because the fallback bypasses the 0..10000000
            // check.
            if (!IntParam(p, "erase-ms", 0, options.eraseMs, error) ||
                !IntParam(p, "data-erase-ms", -1, options.dataEraseMs, error))
                return nullptr;
            return std::make_shared<FirstGenDevice>(options, f);
        }};
    families["newgen"] = {
        "new-generation loader; name=<model> (PQ370), erase-ms=<n> (0), boot-ms=<n> (300), "
        "down-ms=<n> (300)",
        [](const SimParams& p, const Faults& f, std::string* error) -> std::shared_ptr<SimDevice> {
            NewGenDevice::Options options;
            if (!NewGenParams(p, "PQ370", options, error)) return nullptr;
            return std::make_shared<NewGenDevice>(options, f);
        }};
    families["programmer"] = {
        "programmer, application first; app=<model> (PRG500), name=<loader model> (KORA002), "
        "loader=1 to start in the loader, erase-ms, boot-ms, down-ms as newgen",
        [](const SimParams& p, const Faults& f, std::string* error) -> std::shared_ptr<SimDevice> {
            ProgrammerDevice::Options options;
            options.appIdent = Param(p, "app", "PRG500") + "|1";
            // Only the exact text "1" starts in the loader; "true" or "yes" leave it in the
            // application.
            options.startInLoader = Param(p, "loader", "0") == "1";
            if (!NewGenParams(p, "KORA002", options.loader, error)) return nullptr;
            return std::make_shared<ProgrammerDevice>(options, f);
        }};
    families["replay"] = {
        "a handheld played back from a capture; capture=<file> (required), port=<port "
        "recorded> (the first that carried bytes), pace=<percent> of the recorded delays (100)",
        [](const SimParams& p, const Faults&, std::string* error) -> std::shared_ptr<SimDevice> {
            const std::string file = Param(p, "capture", "");
            int pace = 100;
            // The capture is checked before pace, so a missing capture is the error reported even
            // when pace is also malformed.
            if (file.empty()) {
                if (error) *error = "replay needs capture=FILE";
                return nullptr;
            }
            if (!IntParam(p, "pace", 100, pace, error)) return nullptr;
            std::shared_ptr<ReplayDevice> device =
                ReplayDevice::FromFile(file, Param(p, "port", ""), error);
            // Pace is applied only when the capture loaded; otherwise the null result is returned
            // as it is.
            if (device) device->SetPace(pace);
            return device;
        }};
    return families;
}

}  // namespace

const std::map<std::string, SimFamily>& SimFamilies() {
    // This is a function-local static, so it is initialised once even if the first calls come at
    // the same time, and every caller shares one map.
    static const std::map<std::string, SimFamily> families = MakeFamilies();
    return families;
}

}  // namespace kestrix::sim
